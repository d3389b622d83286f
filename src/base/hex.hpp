// Hexadecimal codecs: the form in which digests, keys and signatures are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::base {

// The first problem of a run of hex digits: a character that is not one (checked first), or an
// odd count.
struct HexFault {
  enum class Kind : std::uint8_t { InvalidCharacter, OddCount };
  Kind kind = Kind::InvalidCharacter;
  std::size_t position = 0;  // InvalidCharacter: index of the character
  char character = 0;
};
// "invalid character 'g' at position 3" (a byte outside printable ASCII as \xNN), or "odd number
// of digits".
std::string describe(const HexFault& fault);

// Decodes hex digits (either case, even count).
std::expected<std::vector<std::byte>, HexFault> hex_decode(std::string_view digits);
std::string hex_encode(std::span<const std::byte> bytes);  // lower case

// Index of the first character of `text` that is not a hex digit (either case), or npos.
std::size_t first_non_hex_digit(std::string_view text);

// True when `text` is exactly `count` hex digits of either case.
bool is_hex_digits(std::string_view text, std::size_t count);

}  // namespace halcyra::base
