/*
 * Trimming and hex handling each rest on one shared test. Both ends of a trim use the same forward
 * match at a byte offset, which the backward search merely tries at earlier offsets, so they agree
 * on what white space is. Hex decoding and checking share one scan for the first bad character,
 * and decoding combines digits only once that scan has passed. Trimming returns a view into the
 * caller's bytes, which must outlive it.
 */
#include "manifest/text.hpp"

#include <array>
#include <cstdint>

namespace halcyra::manifest {
namespace {

// Unicode White_Space, as UTF-8 byte sequences of two and three bytes (the ASCII ones are tested
// separately). A match is unambiguous: each sequence starts with a lead byte.
constexpr std::array<std::string_view, 2> kSpace2{"\xC2\x85", "\xC2\xA0"};
constexpr std::array<std::string_view, 17> kSpace3{
    "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Yields 0 to 15, or -1 for a non-digit, so callers must rule out -1 before doing arithmetic with
// the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// `*length` is written only on a match; after false it keeps its old value.
bool is_unicode_space_at(std::string_view text, std::size_t pos, std::size_t* length) {
  if (pos >= text.size()) return false;
  const char c = text[pos];
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    *length = 1;
    return true;
  }
  const std::string_view rest = text.substr(pos);
  for (auto seq : kSpace2)
    if (rest.starts_with(seq)) return *length = 2, true;
  for (auto seq : kSpace3)
    if (rest.starts_with(seq)) return *length = 3, true;
  return false;
}

// Tries starts 1, 2 and 3 bytes back. With E2 80 89 just before `end`, the tries at 89 and 80 fail
// and the one at E2 matches with length 3. Requiring `len == n` rejects a space that ends earlier:
// in "a b" with end 3, n = 2 finds the space, but its length is 1.
bool is_unicode_space_before(std::string_view text, std::size_t end, std::size_t* length) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    std::size_t len = 0;
    if (is_unicode_space_at(text, end - n, &len) && len == n) {
      *length = n;
      return true;
    }
  }
  return false;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t len = 0;
  while (is_unicode_space_at(text, 0, &len)) text.remove_prefix(len);
  while (is_unicode_space_before(text, text.size(), &len)) text.remove_suffix(len);
  return text;
}

std::size_t first_non_hex_digit(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (hex_value(text[i]) < 0) return i;
  return std::string_view::npos;
}

std::expected<std::vector<std::byte>, std::string> hex_decode(std::string_view digits) {
  // Checked before the parity, so "abz" reports 'z' at position 2 rather than an odd count.
  if (const std::size_t i = first_non_hex_digit(digits); i != std::string_view::npos) {
    const auto byte = static_cast<unsigned char>(digits[i]);
    std::string shown = (byte >= 0x20 && byte < 0x7F) ? std::string(1, digits[i])
                                                       : "\\x" + hex_encode(std::as_bytes(std::span(&digits[i], 1)));
    return std::unexpected("invalid character '" + shown + "' at position " + std::to_string(i));
  }
  if (digits.size() % 2 != 0) return std::unexpected(std::string("odd number of digits"));
  std::vector<std::byte> out(digits.size() / 2);
  // Both digits are known to be valid here: "4F" gives 4 * 16 + 15 = 79. Empty input gives an
  // empty vector.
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

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace halcyra::manifest
