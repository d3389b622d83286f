// Where a plan puts things: the managed paths under a home directory, the invoking user's home,
// the process's temporary directory, and path equality by components.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plan/plan.hpp"
#include "os/host_layout.hpp"

namespace halcyra::plan {

// The macOS managed paths under `home` (the same relative paths as the uninstall contract lists for
// "macos"). In package mode the Desktop goes to the layout's "/Applications/Halcyra.app" instead of
// "{home}/Applications/Halcyra.app".
ManagedPaths macos_managed_paths(std::string_view home);
ManagedPaths macos_package_paths(std::string_view home, const os::HostLayout& layout);

// HOME when set and not empty, else the user database's home of the real user id when not empty.
std::optional<std::string> resolve_home_dir();

// TMPDIR when set and not empty, else the per-user temporary directory the system reports (with
// any trailing NUL removed), else the layout's "/tmp".
std::string resolve_temp_dir(const os::HostLayout& layout);

// True when both paths have the same components: repeated and trailing "/" and inner "." do not
// count; ".." and symbolic links are not resolved.
bool same_path_components(std::string_view a, std::string_view b);

}  // namespace halcyra::plan
