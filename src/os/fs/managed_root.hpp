// The console user's home as the installer, running as root, sees it: one directory descriptor
// from which every managed path is resolved one component at a time. No component is followed
// through a symbolic link, every directory on the way must belong to the user, shared directories
// must not be writable by group or others, and the product's own directories are kept at 0700.
// The absolute path string is used only for messages, never for a system call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"
#include "os/sys/unique_fd.hpp"

namespace halcyra::os::fs {

struct ManagedRoot {
  sys::UniqueFd fd;       // open on the home directory
  std::string path;       // the home directory path, as resolved
  std::uint32_t uid = 0;  // owner of every walked directory and managed file
  std::uint32_t gid = 0;  // group of every walked directory and managed file
};

// An open descriptor on the leaf's parent directory and the leaf's name (NUL-free).
struct WalkResult {
  sys::UniqueFd parent;
  std::string leaf;
};

// Opens the home directory, which must be a directory owned exactly by uid:gid.
Result<ManagedRoot> secure_root(std::string_view home, std::uint32_t uid, std::uint32_t gid);

// Resolves every component of a managed path but the last from the root. With create_missing,
// absent directories are created 0700 and owned by uid:gid (each parent synced afterwards).
Result<WalkResult> secure_walk(const ManagedRoot& root, std::string_view path, bool create_missing);

// secure_walk without creation, for a reader: a directory on the way that does not exist is
// nullopt instead of an error; every directory that does exist gets the full check.
Result<std::optional<WalkResult>> secure_walk_existing(const ManagedRoot& root, std::string_view path);

// Ensures the directory exists (missing parents included), owned by uid:gid, 0700 when created,
// and passes the same checks as a walked directory.
Result<> secure_mkdir(const ManagedRoot& root, std::string_view path);

// The components of a managed path below the root ("." skipped). Fails for a path outside the
// root, a ".." component, or the root itself.
Result<std::vector<std::string>> split_managed_path(const ManagedRoot& root, std::string_view path);

// "~" for the root, "~/{relative}" below it, "<outside managed home>" otherwise.
std::string display_managed_path(std::string_view root_path, std::string_view path);

// Whether the directory made of the first (index + 1) components is one of the product's own:
// ".halcyra" and below, "Library/Application Support/Halcyra" and below.
bool is_product_private(const std::vector<std::string>& components, std::size_t index);

}  // namespace halcyra::os::fs
