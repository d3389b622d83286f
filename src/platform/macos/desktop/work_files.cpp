#include "platform/macos/desktop/work_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "platform/fs/fs_util.hpp"

namespace halcyra::platform::macos::desktop {


namespace {

constexpr std::size_t kBlock = 1 << 20;

Result<sys::UniqueFd> create(int dir_fd, std::string_view name, const std::string& path) {
  const std::string leaf(name);
  auto fd = fs::open_at(dir_fd, leaf.c_str(), fs::kCreateFlags, 0600);
  if (!fd) return std::unexpected(InstallerError::io(path, fd.error()));
  return std::move(*fd);
}

}  // namespace

Result<> write_new_file(int dir_fd, std::string_view name, const std::string& path, std::string_view bytes) {
  auto fd = TRY(create(dir_fd, name, path));
  // Block by block: a mapped archive is faulted in a piece at a time and leaves the cache behind.
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kBlock);
    auto wrote = fs::write_all(fd.get(), bytes.substr(0, n));
    if (!wrote) return std::unexpected(InstallerError::io(path, wrote.error()));
    bytes.remove_prefix(n);
  }
  return {};
}

Result<> copy_new_file(int dir_fd, std::string_view name, const std::string& path, int source,
                       const std::string& source_path) {
  auto fd = TRY(create(dir_fd, name, path));
  if (::lseek(source, 0, SEEK_SET) < 0) return std::unexpected(InstallerError::io(source_path, errno));
  const std::unique_ptr<char[]> buffer(new char[kBlock]);
  for (;;) {
    const ssize_t n = ::read(source, buffer.get(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(InstallerError::io(source_path, errno));
    if (n == 0) return {};
    auto wrote = fs::write_all(fd.get(), std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    if (!wrote) return std::unexpected(InstallerError::io(path, wrote.error()));
  }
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
  if (st->st_nlink != 1) return std::unexpected(InstallerError::host_step("file_read", path + " is hard-linked"));
  return std::move(*fd);
}

}  // namespace halcyra::platform::macos::desktop
