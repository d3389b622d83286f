/*
 * Builds the two staged file names from a component and a URL, and later takes the leaf back out
 * of such a path. The component is reduced to a small ASCII alphabet, while the URL leaf is copied
 * unchanged, so safe_leaf does its own checks on the name. The UTF-8 decoder serves both sides: it
 * counts characters for the replacement and validates the leaf.
 */
#include "download/staged_names.hpp"

#include <cstdint>

namespace halcyra::download {
namespace {

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 if it is not one.
std::size_t utf8_sequence(std::string_view s) {
  // Reads the first byte unconditionally, so `s` must not be empty; both callers loop only while
  // bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong two-byte forms, so they are left out here and the
  // overlong test below needs no case for length 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1Fu; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0Fu; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07u; }
  else return 0;
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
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

std::string sanitize_component(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  while (!component.empty()) {
    const auto c = static_cast<unsigned char>(component[0]);
    if (ascii_alnum(c) || c == '-') {
      out.push_back(static_cast<char>(c));
      component.remove_prefix(1);
      continue;
    }
    // One "_" per character, not per byte; a stray byte counts as one character.
    const std::size_t n = utf8_sequence(component);
    out.push_back('_');
    component.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

std::string url_leaf(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    const auto path = url.find('/', scheme + 3);
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  // Without a "/", rfind gives npos and adding 1 wraps to 0, so the whole text is the leaf.
  std::string_view leaf = url.substr(url.rfind('/') + 1);
  return leaf.empty() ? std::string("artifact") : std::string(leaf);
}

StagedPaths staged_paths(std::string_view staging_dir, std::string_view component,
                         std::string_view url) {
  std::string stem(staging_dir);
  if (stem.empty() || stem.back() != '/') stem.push_back('/');
  stem += sanitize_component(component);
  stem += '-';
  stem += url_leaf(url);
  return StagedPaths{stem + ".download", stem + ".verified"};
}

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
    // A "." counts only as the first part: "a/./" yields "a", "./a" yields "a", and a lone "."
    // stays in `last` to be refused below.
    if (part.empty() || (part == "." && any)) continue;
    last = part;
    any = true;
  }
  if (!any || last == "." || last == "..") return refuse();
  if (last.find('\0') != std::string_view::npos || !valid_utf8(last)) return refuse();
  return std::string(last);
}

}  // namespace halcyra::download
