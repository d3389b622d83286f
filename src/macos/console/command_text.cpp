/*
 * Stateless conversions between the raw output of host tools and the values or message texts built
 * from it. Splitting and trimming return views into the caller's buffer, which must outlive them;
 * the functions that decode or quote return strings of their own.
 */
#include "macos/console/command_text.hpp"

#include <cstdio>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace halcyra::macos {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\n\nb" gives "a", "" and "b": blank lines inside the text are kept, and empty text gives
  // no lines.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view text) { return base::trim_unicode_space(text); }

std::string_view describe(IntegerFault fault) {
  switch (fault) {
    case IntegerFault::Empty: return "cannot parse integer from empty string";
    case IntegerFault::InvalidDigit: return "invalid digit found in string";
    case IntegerFault::TooLarge: return "number too large to fit in target type";
  }
  return "invalid digit found in string";  // unreachable: -Wswitch names a new fault
}

std::expected<std::uint32_t, IntegerFault> parse_u32(std::string_view text) {
  // One sign is dropped, so "+" alone counts as Empty while "++1" is an InvalidDigit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(IntegerFault::Empty);
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntegerFault::InvalidDigit);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Clamping keeps the next step within 64 bits. The scan goes on so that a later bad character
    // wins: "99999999999x" is InvalidDigit, not TooLarge.
    if (value > UINT32_MAX) overflow = true, value = UINT32_MAX;
  }
  if (overflow) return std::unexpected(IntegerFault::TooLarge);
  return static_cast<std::uint32_t>(value);
}

std::string lossy_trimmed(std::string_view bytes) {
  const std::string text = base::lossy_utf8(bytes);
  return std::string(trim(text));
}

std::string exit_code_text(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace halcyra::macos
