/*
 * Wraps descriptor-level reads, writes, stats and opens so that failures come back as results and
 * interrupted reads, writes and opens are retried. sha256_fd and read_bounded_pieces use pread
 * from offset zero and leave the descriptor's offset alone, while read_all and read_bounded start
 * at the current offset and move it. The bounded readers test the size from fstat first and then
 * the bytes that really arrive. sha256_bounded is a thin layer that feeds the pieces of
 * read_bounded_pieces to a hash.
 */
#include "os/fs/fs_util.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/sha256.hpp"
#include "os/fs/list_dir.hpp"

namespace halcyra::os::fs {


std::string octal4(std::uint32_t mode) {
  // A 32-bit value needs at most 11 octal digits and the NUL, so 16 bytes suffice. Four is a
  // minimum width: 0644 gives "0644", but a mode word with file type bits gives more digits.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode));
  return buf;
}

sys::SysResult<> write_all(int fd, std::string_view bytes) {
  // One write may take only part: if 4 of 10 bytes are accepted, the next round offers the other
  // 6. After an error, the bytes already written stay in the file.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A zero return sets no errno and makes no progress, so without this the loop could spin
    // forever.
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

sys::SysResult<std::string> sha256_fd(int fd) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<char> buffer(kBlock);
  base::Sha256 sha;
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return sha.finish_hex();
    offset += n;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

sys::SysResult<std::string> read_all(int fd) {
  // Reserve no more than a modest first guess: a sparse file's size is no promise of its bytes.
  constexpr std::size_t kFirstReserve = std::size_t{1} << 20;
  struct stat st {};
  std::string out;
  // The size is only a hint here: if fstat fails, the string simply grows as data arrives.
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), kFirstReserve));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool directory_is_empty(int dir_fd) {
  // One name is enough to decide. A listing that fails also yields false, so false does not prove
  // that an entry exists.
  const auto first = list_dir_at(dir_fd, 1);
  return first && first->empty();
}

namespace {

InstallerError too_large_error(std::string_view path, std::uintmax_t size, std::size_t max_bytes) {
  return InstallerError::io_text(std::string(path), "file is " + std::to_string(size) + " bytes, more than the " +
                                                        std::to_string(max_bytes) + " bytes allowed");
}

}  // namespace

Result<> read_bounded_pieces(int fd, std::string_view path, std::size_t max_bytes,
                             const std::function<Result<>(std::string_view)>& take) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(InstallerError::io(std::string(path), errno));
  const auto size = static_cast<std::uintmax_t>(st.st_size > 0 ? st.st_size : 0);
  if (size > max_bytes) return std::unexpected(too_large_error(path, size, max_bytes));
  std::vector<char> buffer(std::size_t{1} << 20);
  std::size_t used = 0;
  for (;;) {
    // One byte past the bound shows a file that grew while it was read.
    const std::size_t want = std::min(buffer.size(), max_bytes + 1 - used);
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(InstallerError::io(std::string(path), errno));
    }
    if (n == 0) return {};
    used += static_cast<std::size_t>(n);
    // Tested before the piece is handed over, so `take` never sees a byte past the bound. It may
    // already have received earlier pieces, so what it gathered counts only if the whole call
    // succeeds.
    if (used > max_bytes) return std::unexpected(too_large_error(path, used, max_bytes));
    // The view points into the reused buffer and is valid only during this call.
    TRY(take(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
}

Result<std::string> sha256_bounded(int fd, std::string_view path, std::size_t max_bytes) {
  base::Sha256 sha;
  TRY(read_bounded_pieces(fd, path, max_bytes, [&](std::string_view piece) -> Result<> {
    sha.update(piece);
    return {};
  }));
  return sha.finish_hex();
}

Result<std::string> read_bounded(int fd, std::string_view path, std::size_t max_bytes) {
  const auto too_large = [&](std::uintmax_t size) { return std::unexpected(too_large_error(path, size, max_bytes)); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(InstallerError::io(std::string(path), errno));
  const auto size = static_cast<std::uintmax_t>(st.st_size > 0 ? st.st_size : 0);
  if (size > max_bytes) return too_large(size);
  std::string out;
  out.resize(static_cast<std::size_t>(size) + 1);  // one byte more shows a file that grew
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() > max_bytes) return too_large(used);
      // Doubles up to one byte past the bound. With max_bytes 100 and a 10-byte file that keeps
      // growing, the buffer goes 11, 22, 44, 88, 101; once 101 bytes are filled, the file is
      // refused.
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(InstallerError::io(std::string(path), errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return too_large(used);
  out.resize(used);
  return out;
}

sys::SysResult<struct stat> stat_at(int dir_fd, const char* name) {
  struct stat st {};
  // A symbolic link at the name is described itself, not its target.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return st;
}

sys::SysResult<struct stat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return st;
}

sys::SysResult<sys::UniqueFd> open_at(int dir_fd, const char* name, int flags, mode_t mode) {
  for (;;) {
    int fd = ::openat(dir_fd, name, flags, mode);
    if (fd >= 0) return sys::UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

TempNameGuard::~TempNameGuard() {
  // The descriptor is borrowed, so it must stay open until the guard is gone. The result is
  // dropped because a destructor has no way to report it.
  if (armed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
}

}  // namespace halcyra::os::fs
