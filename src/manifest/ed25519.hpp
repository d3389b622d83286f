// Ed25519 public keys as the manifest layer accepts them, and verification over bytes in place.
// Internal to the manifest layer and the signing tool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/hex.hpp"

namespace halcyra::manifest {

using Ed25519PublicKey = std::array<std::byte, 32>;

// Why a public key text is refused; describe() gives the text the callers embed: "bad public key
// hex: {hex fault}", "public key must be 32 or 44 bytes", "invalid ed25519 public key" (not the
// encoding of a curve point).
struct PublicKeyFault {
  enum class Kind : std::uint8_t { BadHex, WrongLength, NotAPoint };
  Kind kind = Kind::BadHex;
  base::HexFault hex;  // BadHex
};
std::string describe(const PublicKeyFault& fault);

// 88 hex digits (DER SubjectPublicKeyInfo; only the last 32 bytes are used) or 64 (the raw key), any
// case, Unicode white space trimmed.
std::expected<Ed25519PublicKey, PublicKeyFault> parse_ed25519_public_key(std::string_view text);

// RFC 8032 decoding of a point: y below the field prime and x recoverable with the given sign.
bool is_ed25519_point(const Ed25519PublicKey& key);

// RFC 8032 verification of a 64-byte signature over `message`, read in place.
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::byte> message,
                    std::span<const std::byte, 64> signature);

}  // namespace halcyra::manifest
