/*
 * Creates new work files below an already open directory and opens a tool's output for reading.
 * Leaves are opened relative to the directory descriptor, while the `path` arguments only name
 * files in errors. A tool's output is checked on its open descriptor, so the checks hold for the
 * very file the caller then reads.
 */
#include "platform/macos/desktop/work_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "platform/fs/file_copy.hpp"
#include "platform/fs/fs_util.hpp"

namespace halcyra::platform::macos::desktop {


namespace {

Result<sys::UniqueFd> create(int dir_fd, std::string_view name, const std::string& path) {
  const std::string leaf(name);
  auto fd = fs::open_at(dir_fd, leaf.c_str(), fs::kCreateFlags, 0600);
  if (!fd) return std::unexpected(InstallerError::io(path, fd.error()));
  return std::move(*fd);
}

}  // namespace

Result<> copy_new_file(int dir_fd, std::string_view name, const std::string& path, int source,
                       const std::string& source_path) {
  auto fd = TRY(create(dir_fd, name, path));
  auto copied = fs::copy_whole_file(source, fd.get());
  if (copied) return {};
  // `reading` tells which side failed, so a read error names the source and a write error the new
  // file.
  return std::unexpected(InstallerError::io(copied.error().reading ? source_path : path, copied.error().err));
}

Result<sys::UniqueFd> open_tool_output(int dir_fd, std::string_view name, const std::string& path) {
  const std::string leaf(name);
  auto fd = fs::open_at(dir_fd, leaf.c_str(), fs::kReadFlags);
  if (!fd && fd.error() == ELOOP) {
    return std::unexpected(InstallerError::host_step("file_read", path + " is not a regular file"));
  }
  if (!fd) return std::unexpected(InstallerError::io(path, fd.error()));
  auto st = fs::stat_fd(fd->get());
  if (!st) return std::unexpected(InstallerError::io(path, st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(InstallerError::host_step("file_read", path + " is not a regular file"));
  // A second link would let the same bytes be changed through another name.
  if (st->st_nlink != 1) return std::unexpected(InstallerError::host_step("file_read", path + " is hard-linked"));
  return std::move(*fd);
}

}  // namespace halcyra::platform::macos::desktop
