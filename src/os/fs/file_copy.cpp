#include "os/fs/file_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "os/fs/fs_util.hpp"

namespace halcyra::os::fs {

std::expected<void, CopyFailure> copy_whole_file(int source, int dest,
                                                 const std::function<void(std::size_t)>& wrote) {
  const auto landed = [&](std::size_t n) {
    if (wrote) wrote(n);
  };
  off_t offset = 0;
#if defined(__linux__)
  // Page cache to page cache inside the kernel, or a shared extent where the file system can.
  while (true) {
    const ssize_t n = ::copy_file_range(source, &offset, dest, nullptr, kCopyStretch, 0);
    if (n > 0) {
      landed(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Not supported for this pair of files: copy through a buffer from where the kernel stopped.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
      return std::unexpected(CopyFailure{false, errno});
    break;
  }
#endif
  std::vector<char> buffer(std::size_t{1} << 20);
  while (true) {
    const ssize_t n = ::pread(source, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(CopyFailure{true, errno});
    if (n == 0) return {};
    offset += n;
    if (auto w = write_all(dest, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w)
      return std::unexpected(CopyFailure{false, w.error()});
    landed(static_cast<std::size_t>(n));
  }
}

}  // namespace halcyra::os::fs
