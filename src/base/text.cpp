/*
 * Trims white space from UTF-8 text and handles ASCII case without consulting the locale.
 * trim_unicode_space peels one character at a time off the front, then off the back. The backward
 * test has no table of its own: it runs is_unicode_space_at from one, two and three bytes before
 * the end. The trimmed view points into the caller's text.
 */
#include "base/text.hpp"

#include <array>
#include <cstdint>

namespace halcyra::base {
namespace {

// Unicode White_Space, as UTF-8 byte sequences of two and three bytes (the ASCII ones are tested
// separately). A match is unambiguous: each sequence starts with a lead byte.
constexpr std::array<std::string_view, 2> kSpace2{"\xC2\x85", "\xC2\xA0"};
constexpr std::array<std::string_view, 17> kSpace3{
    "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_unicode_space_at(std::string_view text, std::size_t pos, std::size_t* length) {
  // Also what ends the trimming loops once the text has become empty.
  if (pos >= text.size()) return false;
  const char c = text[pos];
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    *length = 1;
    return true;
  }
  const std::string_view rest = text.substr(pos);
  // *length is written only on a match; after a false result it keeps its old value.
  for (auto seq : kSpace2)
    if (rest.starts_with(seq)) return *length = 2, true;
  for (auto seq : kSpace3)
    if (rest.starts_with(seq)) return *length = 3, true;
  return false;
}

bool is_unicode_space_before(std::string_view text, std::size_t end, std::size_t* length) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    std::size_t len = 0;
    // The match must finish exactly at `end`, since the text is not cut there. With `end` just
    // after the E2 of E2 80 80, n = 1 finds a space of length 3 and rejects it. For text ending in
    // C2 A0, n = 1 fails on A0 and n = 2 matches.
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

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in bounds below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace halcyra::base
