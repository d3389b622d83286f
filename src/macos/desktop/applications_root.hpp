// "/Applications" as the Desktop operations hold it: one verified root-owned directory descriptor,
// through which every name beside the canonical bundle is resolved, created and renamed. The
// canonical name only ever changes by one exchange or one no-replace rename inside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/identity.hpp"
#include "macos/desktop/desktop_host.hpp"
#include "os/sys/unique_fd.hpp"

namespace halcyra::macos::desktop {

struct ApplicationsRoot {
  std::string path;
  os::sys::UniqueFd fd;
};

// A directory owned by uid 0 without write-by-others; else HostStep "applications_lock"
// "/Applications is not a trusted root-owned directory". Open failures are Io.
Result<ApplicationsRoot> open_applications_root(const DesktopHost& host);

// `path` lies under `root`, has only normal components, and no existing prefix is a link. Step
// "path_validation": "{} escapes {}", "{} contains traversal", "{} is a symlink".
Result<> validate_applications_path(std::string_view path, std::string_view root);

// The directory that holds the last component of `path` (a path under the root) and that leaf.
// Step "applications_lock".
struct ParentInRoot {
  os::sys::UniqueFd fd;
  std::string leaf;
};
Result<ParentInRoot> open_parent_in_root(const ApplicationsRoot& root, std::string_view path);

// What a name pointed at, without following links.
struct NamespaceSnapshot {
  bool present = false;
  os::fs::RetainedLeafIdentity id;
  friend bool operator==(const NamespaceSnapshot&, const NamespaceSnapshot&) = default;
};
// HostStep "desktop_publish" "{} is not a directory" when the canonical name holds something else.
Result<NamespaceSnapshot> snapshot_namespace(const ApplicationsRoot& root, std::string_view canonical);
// The same for a leaf of an open directory, without the directory rule.
Result<NamespaceSnapshot> snapshot_leaf(int dir_fd, std::string_view leaf, const std::string& path);

// A root-owned 0700 directory "{prefix}XXXXXX" in "/Applications", removed with everything in it
// when the object goes away, on every path (removal failures are ignored).
class WorkDir {
 public:
  static Result<WorkDir> make(const ApplicationsRoot& root, std::string_view prefix);
  WorkDir(WorkDir&& other) noexcept;
  WorkDir& operator=(WorkDir&&) = delete;
  WorkDir(const WorkDir&) = delete;
  ~WorkDir();
  const std::string& path() const { return path_; }
  const std::string& leaf() const { return leaf_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  int fd() const { return fd_.get(); }

 private:
  WorkDir(int root_fd, std::string path, std::string leaf, os::sys::UniqueFd fd)
      : root_fd_(root_fd), path_(std::move(path)), leaf_(std::move(leaf)), fd_(std::move(fd)) {}
  int root_fd_ = -1;
  std::string path_;
  std::string leaf_;
  os::sys::UniqueFd fd_;
};

// Creates `name` inside an open directory as a root-owned 0700 directory.
Result<> make_private_subdir(int dir_fd, std::string_view name, const std::string& path);

// Moves the directory at `source` (a path under the root) into "/Applications" under a fresh stage
// name ".halcyra-desktop-publish.{pid}.{counter}" by no-replace rename. Io at the source on failure.
struct Stage {
  std::string path;
  std::string leaf;
};
Result<Stage> stage_into_applications(const ApplicationsRoot& root, std::string_view source);

// The canonical leaf's directory is "/Applications" itself: full sync of it.
Result<> sync_applications(const ApplicationsRoot& root, const std::string& path_for_error);

}  // namespace halcyra::macos::desktop
