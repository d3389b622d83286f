/*
 * Creates files in a work directory and reopens those a tool wrote there. Names are resolved
 * against an open directory descriptor, while the full path given beside them serves only the
 * error text.
 */
#include "macos/desktop/work_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "os/fs/file_copy.hpp"
#include "os/fs/fs_util.hpp"

namespace halcyra::macos::desktop {


namespace {

Result<os::sys::UniqueFd> create(int dir_fd, std::string_view name, const std::string& path) {
  const std::string leaf(name);
  auto fd = os::fs::open_at(dir_fd, leaf.c_str(), os::fs::kCreateFlags, 0600);
  if (!fd) return std::unexpected(InstallerError::io(path, fd.error()));
  return std::move(*fd);
}

}  // namespace

Result<> copy_new_file(int dir_fd, std::string_view name, const std::string& path, int source,
                       const std::string& source_path) {
  auto fd = TRY(create(dir_fd, name, path));
  auto copied = os::fs::copy_whole_file(source, fd.get());
  if (copied) return {};
  // The copy reports which side failed, so a read error names the source and a write error names
  // the new file.
  return std::unexpected(InstallerError::io(copied.error().reading ? source_path : path, copied.error().err));
}

Result<os::sys::UniqueFd> open_tool_output(int dir_fd, std::string_view name, const std::string& path) {
  const std::string leaf(name);
  auto fd = os::fs::open_at(dir_fd, leaf.c_str(), os::fs::kReadFlags);
  // ELOOP is how a no-follow open reports a symbolic link, so it gets the same answer as any other
  // non-regular file.
  if (!fd && fd.error() == ELOOP) {
    return std::unexpected(InstallerError::host_step("file_read", path + " is not a regular file"));
  }
  if (!fd) return std::unexpected(InstallerError::io(path, fd.error()));
  // The checks use the open descriptor, so they describe the very file that is returned even if
  // the name is changed meanwhile.
  auto st = os::fs::stat_fd(fd->get());
  if (!st) return std::unexpected(InstallerError::io(path, st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(InstallerError::host_step("file_read", path + " is not a regular file"));
  if (st->st_nlink != 1) return std::unexpected(InstallerError::host_step("file_read", path + " is hard-linked"));
  return std::move(*fd);
}

}  // namespace halcyra::macos::desktop
