/*
 * Turns version texts into numbers and identifiers and puts two of them in order. Core pieces
 * become integers while parsing, so an oversized one makes the whole text unreadable; pre-release
 * identifiers stay text and are only judged numeric or not when compared. compare looks at the
 * pre-release parts only once the cores are equal. Nothing here keeps state between calls.
 */
#include "plan/version.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"

namespace halcyra::plan {
namespace {

std::optional<std::uint64_t> parse_u64(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161 the digit 5
    // still fits and gives the 64-bit maximum, while the digit 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Empty pieces are passed on too: "1..2" gives "1", "" and "2", and an empty text gives one empty
// piece.
template <class F>
void split(std::string_view text, char sep, F&& each) {
  while (true) {
    const auto cut = text.find(sep);
    each(text.substr(0, cut));
    if (cut == std::string_view::npos) return;
    text.remove_prefix(cut + 1);
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
VersionRelation order(const T& a, const T& b) {
  return a < b ? VersionRelation::Less : (b < a ? VersionRelation::Greater : VersionRelation::Equal);
}

// Digit strings of any length compared by value, without overflow.
VersionRelation numeric_order(std::string_view a, std::string_view b) {
  // Without leading zeros the longer string is the larger number, and equal lengths compare
  // correctly byte by byte: "007" becomes "7" and is below "10". A string of zeros becomes empty,
  // so "0" equals "00".
  const auto strip = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return order(a.size(), b.size());
  return order(a, b);
}

VersionRelation identifier_order(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) return numeric_order(a, b);
  if (na != nb) return na ? VersionRelation::Less : VersionRelation::Greater;
  return order(a, b);
}

}  // namespace

std::string_view to_text(VersionRelation relation) {
  switch (relation) {
    case VersionRelation::Less: return "less";
    case VersionRelation::Equal: return "equal";
    case VersionRelation::Greater: return "greater";
  }
  return "equal";
}

std::optional<Version> parse_version(std::string_view text) {
  text = base::trim_unicode_space(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Build metadata goes before the dash is searched, otherwise "1.2.3+a-b" would seem to have the
  // pre-release "b".
  text = text.substr(0, text.find('+'));
  // Only the first dash separates; "1.0-rc-1" has the core "1.0" and the single identifier "rc-1".
  const auto dash = text.find('-');
  const std::string_view core = text.substr(0, dash);
  if (core.empty()) return std::nullopt;
  Version version;
  bool ok = true;
  split(core, '.', [&](std::string_view piece) {
    const auto value = parse_u64(piece);
    // The lambda cannot return from parse_version, so a bad piece is remembered and the remaining
    // ones are still walked.
    if (!value) ok = false;
    else version.core.push_back(*value);
  });
  if (!ok) return std::nullopt;
  if (dash != std::string_view::npos) {
    const std::string_view pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    split(pre, '.', [&](std::string_view id) { version.prerelease.emplace_back(id); });
  }
  return version;
}

VersionRelation compare(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.core.size(), b.core.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.core.size() ? a.core[i] : 0;
    const std::uint64_t y = i < b.core.size() ? b.core[i] : 0;
    if (x != y) return order(x, y);
  }
  const bool ra = a.prerelease.empty();
  const bool rb = b.prerelease.empty();
  if (ra || rb) return ra == rb ? VersionRelation::Equal : (ra ? VersionRelation::Greater : VersionRelation::Less);
  const std::size_t m = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < m; ++i) {
    // "rc.2" against "rc.10": "rc" is equal, then 2 is below 10 by value, although "2" sorts after
    // "10" as text.
    const auto rel = identifier_order(a.prerelease[i], b.prerelease[i]);
    if (rel != VersionRelation::Equal) return rel;
  }
  return order(a.prerelease.size(), b.prerelease.size());
}

// The result describes the installed version: Less means that it is older than the release.
std::optional<VersionRelation> compare_versions(std::string_view installed, std::string_view release) {
  const auto a = parse_version(installed);
  const auto b = parse_version(release);
  if (!a || !b) return std::nullopt;
  return compare(*a, *b);
}

}  // namespace halcyra::plan
