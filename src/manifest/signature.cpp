/*
 * Checks Ed25519 signatures, the inline one of the manifest and the detached ones of artifacts.
 * For the manifest, the signature text comes from the parsed value, while the signed message is
 * cut from the raw text by signed_bytes, so both must come from the same text. The status
 * functions reduce the outcome to three values, and real_install_gate decides from such a status
 * and a pinned-key flag supplied by its caller. Artifacts are checked with the pinned key alone.
 */
#include "manifest/signature.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"
#include "halcyra/build_config.hpp"
#include "manifest/ed25519.hpp"
#include "manifest/manifest.hpp"

namespace halcyra::manifest {
namespace {

// The quotes are part of the search, so a longer key such as "signature_alg" does not match.
constexpr std::string_view kSignatureKey = "\"signature\"";

// Moves by the byte length of each space, since a Unicode space can take several bytes. The result
// may equal the text's size, so callers test it before indexing.
std::size_t skip_space_forward(std::string_view text, std::size_t pos) {
  std::size_t len = 0;
  while (base::is_unicode_space_at(text, pos, &len)) pos += len;
  return pos;
}

// Here pos is an exclusive end: the last byte that is not space is at the returned position minus
// one, and zero means there is none.
std::size_t skip_space_backward(std::string_view text, std::size_t pos) {
  std::size_t len = 0;
  while (base::is_unicode_space_before(text, pos, &len)) pos -= len;
  return pos;
}

Result<void> failed(std::string detail) {
  return std::unexpected(InstallerError::signature_verification(std::move(detail)));
}

// The non-empty "signature" text of a top-level object, if any.
std::optional<std::string> signature_member(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("signature");
  // A signature that is empty or not a string counts as no signature at all, so it leads to absent
  // and not to unverified.
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The checks after the text has been read: the signature member, the key, the signature itself.
Result<void> verify_signature_member(std::string_view manifest_text, const std::optional<std::string>& signature_text,
                                     std::string_view public_key_text) {
  if (!signature_text) return failed("manifest has no signature field");
  auto signature = base::hex_decode(base::trim_unicode_space(*signature_text));
  if (!signature) return failed("bad signature hex: " + base::describe(signature.error()));
  // 64 bytes are 128 hex digits. This test has to come before the fixed-size span below, which
  // requires exactly that length.
  if (signature->size() != 64) return failed("signature must be 64 bytes");
  // Held in a local because the span given to ed25519_verify only points at these bytes.
  const std::string message = signed_bytes(manifest_text);
  auto key = parse_ed25519_public_key(public_key_text);
  if (!key) return failed(describe(key.error()));
  if (!ed25519_verify(*key, std::as_bytes(std::span(message)), std::span<const std::byte, 64>(signature->data(), 64)))
    return failed("E01: halcyra.json signature verification failed");
  return {};
}

SignatureStatus status_of(std::string_view manifest_text, const std::optional<std::string>& signature_text,
                          std::string_view public_key_text) {
  // The empty test is needed for the Manifest overload: parse_manifest keeps an empty signature
  // string, whereas signature_member has already dropped it. Any later failure, even an unreadable
  // key, gives unverified.
  if (!signature_text || signature_text->empty()) return SignatureStatus::absent;
  return verify_signature_member(manifest_text, signature_text, public_key_text) ? SignatureStatus::verified
                                                                                 : SignatureStatus::unverified;
}

}  // namespace

std::string_view to_string(SignatureStatus status) {
  switch (status) {
    case SignatureStatus::verified: return "verified";
    case SignatureStatus::unverified: return "unverified";
    case SignatureStatus::absent: return "absent";
  }
  return "absent";
}

std::string_view pinned_release_key() { return build::kReleasePubkeyHex; }

std::string signed_bytes(std::string_view text) {
  // The publisher signs the document without its signature member and then appends the member,
  // joined by a comma. The cut works on the raw bytes so that no re-serialisation can change what
  // was signed. No escape handling: a signature is hex and never contains a quotation mark.
  const std::size_t k = text.find(kSignatureKey);
  if (k == std::string_view::npos) return std::string(text);
  const std::size_t colon = text.find(':', k + kSignatureKey.size());
  if (colon == std::string_view::npos) return std::string(text);
  const std::size_t open = skip_space_forward(text, colon + 1);
  // Only a string value is cut. For null or a number the whole text is returned.
  if (open >= text.size() || text[open] != '"') return std::string(text);
  const std::size_t close = text.find('"', open + 1);
  if (close == std::string_view::npos) return std::string(text);
  const std::size_t e = close + 1;

  // The range from s up to t is removed. In {"a":1,"signature":"ab"} the key starts at k = 7 and
  // the value ends at e = 23; the comma at 6 makes s = 6, t stays 23, and {"a":1} remains.
  std::size_t s = k;
  if (k > 0) {
    const std::size_t before = skip_space_backward(text, k);
    if (before > 0 && text[before - 1] == ',') s = before - 1;
  }
  // A leading member is joined by the comma after it: {"signature":"ab","a":1} gives s = 1 and t =
  // 18, which also leaves {"a":1}.
  std::size_t t = e;
  if (const std::size_t after = skip_space_forward(text, e); after < text.size() && text[after] == ',')
    t = after + 1;

  std::string out;
  out.reserve(text.size() - (t - s));
  out.append(text.substr(0, s));
  out.append(text.substr(t));
  return out;
}

Result<void> verify_manifest_signature(std::string_view manifest_text, std::string_view public_key_text) {
  // Reading comes first because it refuses a second top-level signature, before any bytes are cut.
  auto value = read_json_value(manifest_text);
  if (!value) return failed("invalid manifest JSON: " + value.error().detail);
  return verify_signature_member(manifest_text, signature_member(*value), public_key_text);
}

SignatureStatus signature_status(std::string_view manifest_text, std::string_view public_key_text) {
  auto value = read_json_value(manifest_text);
  // Text that does not read is reported as absent, since no signature could be taken from it.
  if (!value) return SignatureStatus::absent;
  return status_of(manifest_text, signature_member(*value), public_key_text);
}

SignatureStatus signature_status(const Manifest& manifest, std::string_view manifest_text,
                                 std::string_view public_key_text) {
  // manifest_text must be the very text this manifest was parsed from; otherwise the signature and
  // the bytes checked do not belong together.
  return status_of(manifest_text, manifest.signature, public_key_text);
}

bool is_pinned(std::optional<std::string_view> override_key_text) {
  if (!override_key_text) return true;
  const std::string_view key = base::trim_unicode_space(*override_key_text);
  // Only the 88-digit form can match. The 64-digit raw form may verify a manifest, yet it is not
  // counted as pinned even for the same key.
  return key.size() == 88 && base::equals_ignore_ascii_case(key, pinned_release_key());
}

Result<void> real_install_gate(const InstallGate& gate) {
  // Plans that change nothing and modes other than install pass before the signature is looked at.
  if (gate.no_mutation || !gate.install_mode) return {};
  const bool verified = gate.signature_status == SignatureStatus::verified;
  if (verified && gate.pinned_key) return {};
  // A good signature from another key gets its own wording, as plain "verified" would not explain
  // the refusal.
  const std::string status =
      verified ? std::string("verified against a non-pinned key") : std::string(to_string(gate.signature_status));
  return std::unexpected(InstallerError::unverified_manifest("install without --dry-run", status));
}

Result<void> verify_artifact_signature(std::string_view artifact, std::span<const std::byte> message,
                                       std::span<const std::byte> signature) {
  auto key = parse_ed25519_public_key(pinned_release_key());
  if (!key) return std::unexpected(InstallerError::artifact_signature(std::string(artifact), describe(key.error())));
  // Checked before first<64>(), which is undefined on a shorter span; a longer signature is
  // refused too, not truncated.
  if (signature.size() != 64)
    return std::unexpected(InstallerError::artifact_signature(
        std::string(artifact), "signature must be 64 bytes, got " + std::to_string(signature.size())));
  if (!ed25519_verify(*key, message, signature.first<64>()))
    return std::unexpected(InstallerError::artifact_signature(std::string(artifact), "ed25519 verification failed"));
  return {};
}

}  // namespace halcyra::manifest
