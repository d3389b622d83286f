// Lexical path helpers. They never touch the filesystem: every path they take apart is opened
// later, component by component, from a verified descriptor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::base {

// "{dir}/{leaf}", without doubling a trailing "/".
std::string join_path(std::string_view dir, std::string_view leaf);

// Every piece between slashes, empty ones included: "a//b/" is "a", "", "b", "".
std::vector<std::string_view> split_path(std::string_view path);

// The names of a path: the pieces that are neither empty nor "." (".." is kept for the caller to
// judge).
std::vector<std::string_view> path_names(std::string_view path);

// The components of a path: "/" first for an absolute path, then its names.
std::vector<std::string_view> path_components(std::string_view path);

// Component-wise: path equals dir or lies below it. A ".." after the shared prefix climbs back out
// and is never below.
bool path_within(std::string_view path, std::string_view dir);

// A path cut at its last "/" after trailing ones are dropped: the parent ("/" for a name at the
// root) and the leaf, which may still be empty, "." or "..". None when there is no "/".
struct ParentLeaf {
  std::string_view parent;
  std::string_view leaf;
};
std::optional<ParentLeaf> split_parent_leaf(std::string_view path);

}  // namespace halcyra::base
