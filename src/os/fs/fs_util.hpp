// Small pieces shared by the filesystem primitives and the transaction area built on them: open
// flags, errno texts, whole reads and writes, and the guard that removes a temporary name.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/sys/syscalls.hpp"
#include "os/sys/unique_fd.hpp"

namespace halcyra::os::fs {

// Opening a directory that is walked or verified: never through a final symbolic link, never
// blocking on a special file planted at the name.
inline constexpr int kDirOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
inline constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int kRemovalDirFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// Permission bits as four octal digits ("0755").
std::string octal4(std::uint32_t mode);

// True when the string holds no NUL byte, so it can be handed to a system call unchanged.
inline bool nul_free(std::string_view s) { return s.find('\0') == std::string_view::npos; }

sys::SysResult<> write_all(int fd, std::string_view bytes);
sys::SysResult<std::string> read_all(int fd);
// SHA-256 (64 lower-case hex digits) of the whole file behind `fd`, read from its start with pread
// through a 1 MiB buffer: memory stays flat in file size, and hashing a cache-resident buffer runs
// at about twice the rate of hashing page-cache pages mapped one 4 KiB page at a time.
sys::SysResult<std::string> sha256_fd(int fd);
// At most max_bytes of the file: a larger one (by its size, or by what a read returns) is the
// path's Io error "file is {n} bytes, more than the {max} bytes allowed" and nothing is held.
Result<std::string> read_bounded(int fd, std::string_view path, std::size_t max_bytes);
// Exactly the bytes read_bounded would return, with the same bound and the same error, handed to
// `take` in pieces of at most 1 MiB: memory stays flat in the file's size. A failure of `take` ends
// the read and is returned as it is.
Result<> read_bounded_pieces(int fd, std::string_view path, std::size_t max_bytes,
                             const std::function<Result<>(std::string_view)>& take);
// The SHA-256 (lower-case hex) of exactly the bytes read_bounded would return, with the same bound
// and the same error, through a 1 MiB buffer: memory stays flat in the file's size.
Result<std::string> sha256_bounded(int fd, std::string_view path, std::size_t max_bytes);

// Whether the open directory holds no entry but "." and "..": read through a fresh descriptor of
// the same directory, so the caller's descriptor and its offset are untouched.
bool directory_is_empty(int dir_fd);

sys::SysResult<struct stat> stat_at(int dir_fd, const char* name);
sys::SysResult<struct stat> stat_fd(int fd);
sys::SysResult<sys::UniqueFd> open_at(int dir_fd, const char* name, int flags, mode_t mode = 0);

// Unlinks a temporary or placeholder name on scope exit unless disarmed: the one cleanup path for
// every early return of a durable write.
class TempNameGuard {
 public:
  TempNameGuard(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  TempNameGuard(const TempNameGuard&) = delete;
  TempNameGuard& operator=(const TempNameGuard&) = delete;
  ~TempNameGuard();
  void disarm() { armed_ = false; }
  const std::string& name() const { return name_; }

 private:
  int dir_fd_;
  std::string name_;
  bool armed_ = true;
};

}  // namespace halcyra::os::fs
