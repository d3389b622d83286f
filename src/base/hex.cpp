/*
 * Turns bytes into hex text and back, and checks text for hex digits. hex_decode and is_hex_digits
 * both rely on first_non_hex_digit, so they accept the same characters in either case, while
 * hex_encode writes lower case. A failed decode returns a HexFault, which describe turns into
 * message text.
 */
#include "base/hex.hpp"

namespace halcyra::base {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t first_non_hex_digit(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (hex_value(text[i]) < 0) return i;
  return std::string_view::npos;
}

std::string describe(const HexFault& fault) {
  if (fault.kind == HexFault::Kind::OddCount) return "odd number of digits";
  const auto byte = static_cast<unsigned char>(fault.character);
  // A newline (0x0A) is shown as \x0a, so control bytes and bytes from 0x7F up don't enter the
  // message raw.
  const std::string shown = (byte >= 0x20 && byte < 0x7F)
                                ? std::string(1, fault.character)
                                : "\\x" + hex_encode(std::as_bytes(std::span(&fault.character, 1)));
  return "invalid character '" + shown + "' at position " + std::to_string(fault.position);
}

std::expected<std::vector<std::byte>, HexFault> hex_decode(std::string_view digits) {
  // Scanned before the count, so "abg" reports 'g' at position 2, not an odd count. The scan also
  // keeps hex_value's -1 out of the arithmetic below.
  if (const std::size_t i = first_non_hex_digit(digits); i != std::string_view::npos)
    return std::unexpected(HexFault{HexFault::Kind::InvalidCharacter, i, digits[i]});
  if (digits.size() % 2 != 0) return std::unexpected(HexFault{HexFault::Kind::OddCount, 0, 0});
  std::vector<std::byte> out(digits.size() / 2);
  // "4f" gives 4 * 16 + 15 = 79, the byte 0x4F.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::byte>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  return out;
}

std::string hex_encode(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = std::to_integer<unsigned>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return out;
}

bool is_hex_digits(std::string_view text, std::size_t count) {
  return text.size() == count && first_non_hex_digit(text) == std::string_view::npos;
}

}  // namespace halcyra::base
