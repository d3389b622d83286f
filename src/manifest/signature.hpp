// The manifest's inline Ed25519 signature, the pinned release key, the three signature statuses, the
// real-install gate, and the detached signature check of downloaded artifacts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/sha256.hpp"
#include "errors/installer_error.hpp"

namespace halcyra::manifest {

enum class SignatureStatus : std::uint8_t { verified, unverified, absent };
// "verified", "unverified", "absent".
std::string_view to_string(SignatureStatus status);

// The build's pinned release key: 88 hex digits of a DER SubjectPublicKeyInfo.
std::string_view pinned_release_key();

// The bytes the inline signature covers: the raw text with the first "signature" member (and the
// comma that joins it to its neighbours) cut out, nothing re-serialised. The whole text when there
// is nothing to cut.
std::string signed_bytes(std::string_view manifest_text);

// Verifies the inline signature against `public_key_text` (88 hex digits DER SPKI or 64 hex digits
// raw, any case, surrounding white space allowed). Failure: SignatureVerification with its detail.
Result<void> verify_manifest_signature(std::string_view manifest_text, std::string_view public_key_text);

// "absent" unless the text is a JSON object with a non-empty string "signature"; then "verified" or
// "unverified" (the failure detail is dropped).
SignatureStatus signature_status(std::string_view manifest_text, std::string_view public_key_text);

struct Manifest;

// The same status for a text that parse_manifest has already read into `manifest`, without reading
// it again: a manifest that reads has an object at the top and at most one "signature", a string
// or null, which is the one it kept.
SignatureStatus signature_status(const Manifest& manifest, std::string_view manifest_text,
                                 std::string_view public_key_text);

// True without an override, or when the trimmed override is the pinned key's 88 digits in any case.
bool is_pinned(std::optional<std::string_view> override_key_text);

struct InstallGate {
  bool no_mutation = false;   // --dry-run or --uninstall-plan
  bool install_mode = false;  // the plan mode is install (repair and uninstall always pass)
  SignatureStatus signature_status = SignatureStatus::absent;
  bool pinned_key = false;
};

// A real install needs a manifest verified with the pinned key. Failure: UnverifiedManifest with the
// action "install without --dry-run" (exit status 4).
Result<void> real_install_gate(const InstallGate& gate);

// A detached 64-byte raw signature over an artifact's exact bytes, always with the pinned key.
// Failure: ArtifactSignature (artifact name, detail). The bytes are read in place (mapped files).
Result<void> verify_artifact_signature(std::string_view artifact, std::span<const std::byte> message,
                                       std::span<const std::byte> signature);
inline Result<void> verify_artifact_signature(std::string_view artifact, std::string_view message,
                                              std::string_view signature) {
  return verify_artifact_signature(artifact, std::as_bytes(std::span(message.data(), message.size())),
                                   std::as_bytes(std::span(signature.data(), signature.size())));
}

}  // namespace halcyra::manifest
