// Lexical path helpers of the transaction layer. They never touch the filesystem: every path they
// take apart is opened later, component by component, from a verified descriptor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halcyra::transaction {

// "{dir}/{leaf}", without doubling a trailing "/".
std::string join_path(std::string_view dir, std::string_view leaf);

// The components of a path: "/" first for an absolute path, then every name; empty and "."
// components carry no meaning and are dropped.
std::vector<std::string_view> path_components(std::string_view path);

// Component-wise: path equals dir or lies below it. A ".." after the shared prefix climbs back out
// and is never below.
bool path_within(std::string_view path, std::string_view dir);

}  // namespace halcyra::transaction
