#include "download/artifact_leaf.hpp"

#include <cstdint>

namespace halcyra::download {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 if it is not one.
std::size_t utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1Fu; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0Fu; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07u; }
  else return 0;
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp > 0x10FFFF) return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8_sequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

Result<std::string> safe_leaf(std::string_view path) {
  auto refuse = [&] {
    return std::unexpected(InstallerError::transaction_invariant(
        "artifact path " + std::string(path) + " has no safe leaf name"));
  };
  // The final component as a path library sees it: trailing "/" and interior or trailing "."
  // components do not count; a lone "." or ".." or a bare root is not a name.
  std::string_view rest = path;
  std::string_view last;
  bool any = false;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || (part == "." && any)) continue;
    last = part;
    any = true;
  }
  if (!any || last == "." || last == "..") return refuse();
  if (last.find('\0') != std::string_view::npos || !valid_utf8(last)) return refuse();
  return std::string(last);
}

}  // namespace halcyra::download
