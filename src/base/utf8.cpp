/*
 * Finds ill-formed UTF-8 and replaces it for display. utf8_error_offset and lossy_utf8 both step
 * through the bytes by the result of sequence_length, where 0 marks a bad byte. The first stops
 * there and returns the offset; the second writes U+FFFD and carries on.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace halcyra::base {
namespace {

// Length of the well-formed sequence at bytes[i], or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view bytes, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Requires i < bytes.size(). Each branch below tests `left` before it reads continuation bytes.
  const std::size_t left = bytes.size() - i;
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return 1;
  const auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char b1 = at(i + 1);
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return b1 >= lo && b1 <= hi && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char b1 = at(i + 1);
    // After F0, a second byte below 0x90 would encode a code point under U+10000, which fits in
    // three bytes.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return b1 >= lo && b1 <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

bool ascii_block(const char* p) {
  std::uint64_t word;
  // memcpy allows any alignment; p must have eight readable bytes. The mask keeps the top bit of
  // each byte, which is clear only in ASCII.
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::optional<std::size_t> utf8_error_offset(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes.size() - i >= 8 && ascii_block(bytes.data() + i)) {
      i += 8;
      continue;
    }
    const std::size_t len = sequence_length(bytes, i);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

std::string utf8_error_text(std::size_t offset) {
  return "invalid UTF-8 at byte offset " + std::to_string(offset);
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte keeps a valid character that follows a bad lead byte. A truncated
      // E2 82 therefore becomes two U+FFFD.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace halcyra::base
