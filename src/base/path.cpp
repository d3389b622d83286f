/*
 * Takes paths apart and compares them purely as text. split_path does the cutting, path_names
 * filters its pieces, path_components puts the root in front, and path_within compares two such
 * lists. The pieces returned are views into the caller's text, which must outlive them.
 */
#include "base/path.hpp"

#include <algorithm>

namespace halcyra::base {

std::string join_path(std::string_view dir, std::string_view leaf) {
  std::string out(dir);
  // An empty dir gets the slash too: "" and "x" give "/x".
  if (out.empty() || out.back() != '/') out += '/';
  out += leaf;
  return out;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> out;
  for (const std::string_view part : split_path(path))
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  for (const std::string_view name : path_names(path)) out.push_back(name);
  return out;
}

bool path_within(std::string_view path, std::string_view dir) {
  const auto p = path_components(path);
  const auto d = path_components(dir);
  // Whole components are compared, so "/a/bc" is not within "/a/b". The size test comes first
  // because std::equal reads d.size() elements from p.
  if (p.size() < d.size() || !std::equal(d.begin(), d.end(), p.begin())) return false;
  return std::none_of(p.begin() + static_cast<std::ptrdiff_t>(d.size()), p.end(),
                      [](std::string_view c) { return c == ".."; });
}

std::optional<ParentLeaf> split_parent_leaf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // For "/etc" the slash is at 0 and the text before it is empty, hence the explicit "/".
  return ParentLeaf{slash == 0 ? std::string_view("/") : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace halcyra::base
