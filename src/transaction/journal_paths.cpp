/*
 * Joins, splits and compares paths as plain text; the containment test works on split components,
 * so "/a/bc" is not taken as lying below "/a/b".
 */
#include "transaction/journal_paths.hpp"

#include <algorithm>

namespace halcyra::transaction {

std::string join_path(std::string_view dir, std::string_view leaf) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += leaf;
  return out;
}

// The views point into the caller's text, which must outlive them. "/a//./b" gives "/", "a", "b".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool path_within(std::string_view path, std::string_view dir) {
  const auto p = path_components(path);
  const auto d = path_components(dir);
  // The size test comes first because std::equal reads d.size() elements of p.
  if (p.size() < d.size() || !std::equal(d.begin(), d.end(), p.begin())) return false;
  return std::none_of(p.begin() + static_cast<std::ptrdiff_t>(d.size()), p.end(),
                      [](std::string_view c) { return c == ".."; });
}

}  // namespace halcyra::transaction
