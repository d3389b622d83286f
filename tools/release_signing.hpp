// Release signing as the publisher does it: the inline signature of a manifest and the detached
// signatures of artifacts, made with an Ed25519 seed. Used by the halcyra-sign tool and by tests that
// build signed release fixtures; never by the installer itself.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"

namespace halcyra::tools {

class SigningKey {
 public:
  // 64 hex digits of the 32-byte Ed25519 seed, white space around them allowed.
  static Result<SigningKey> from_seed_hex(std::string_view seed_hex);
  static Result<SigningKey> from_seed_file(const std::string& path);

  std::array<std::byte, 64> sign(std::span<const std::byte> message) const;
  std::array<std::byte, 64> sign(std::string_view message) const {
    return sign(std::as_bytes(std::span(message.data(), message.size())));
  }
  // The public key as the installer accepts it: 88 hex digits (DER SubjectPublicKeyInfo) or 64 (raw).
  std::string public_key_spki_hex() const;
  std::string public_key_raw_hex() const;

 private:
  struct Key;
  explicit SigningKey(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

// The manifest text with its inline signature: the signature of the unsigned text, appended as the
// last top-level member with the indentation and line ends of the text, so that cutting it out again
// gives the unsigned text byte for byte. A text that already carries a signature member is re-signed
// (the member moves last) when cutting the old one leaves a valid document. Refused: text that is not
// a JSON object, and text in which "signature" occurs before the appended member (the verifier would
// cut there).
Result<std::string> sign_manifest(std::string_view text, const SigningKey& key);

// Reads a whole file; writes one through a temporary beside it, renamed over the name.
Result<std::string> read_whole_file(const std::string& path);
Result<void> replace_file(const std::string& path, std::string_view bytes);

}  // namespace halcyra::tools
