/*
 * Lists a directory through a private duplicate of the caller's descriptor. Ownership passes from
 * the UniqueFd to the DIR stream once fdopendir succeeds, so exactly one of them closes the
 * duplicate.
 */
#include "os/fs/list_dir.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "os/sys/unique_fd.hpp"

namespace halcyra::os::fs {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const { (void)::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

}  // namespace

sys::SysResult<std::vector<std::string>> list_dir_at(int dir_fd, std::size_t max_names) {
  sys::UniqueFd copy(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(errno);
  DirStream dir(::fdopendir(copy.get()));
  if (!dir) return std::unexpected(errno);  // the duplicate is still ours, and closed with `copy`
  (void)copy.release();                     // the stream owns it now
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  // Skipped dot entries do not count towards the limit, and a limit of zero reads nothing.
  while (names.size() < max_names) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Released first so that CloseDir cannot close the stream again.
  if (::closedir(dir.release()) != 0) return std::unexpected(errno);
  return names;
}

}  // namespace halcyra::os::fs
