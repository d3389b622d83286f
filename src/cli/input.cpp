/*
 * Reads input into memory under a fixed cap. Both public functions let read_into fetch up to one
 * byte more than kMaxManifestBytes, which tells an input of exactly the limit from a larger one.
 * read_bounded hands bytes, errno and the size flag to its caller to judge, while read_text_file
 * opens the path itself and turns each failure into an error naming it.
 */
#include "cli/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "os/sys/unique_fd.hpp"

namespace halcyra::cli {
namespace {

// Appends up to `limit` bytes in total from fd; returns errno, or 0 at end of input or the limit.
int read_into(int fd, std::string& out, std::size_t limit, std::size_t size_hint) {
  std::size_t used = out.size();
  // The spare byte leaves room for the read that returns 0: a 100-byte file gets a 101-byte buffer
  // and reaches its end without growing it. With no usable hint the buffer starts at 64 KiB.
  std::size_t capacity = size_hint > 0 && size_hint < limit ? size_hint + 1 : 64 * 1024;
  if (capacity > limit) capacity = limit;
  out.resize(capacity);
  while (used < limit) {
    if (used == out.size()) out.resize(out.size() * 2 < limit ? out.size() * 2 : limit);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before resize can disturb it; the bytes read so far stay in `out`.
      const int e = errno;
      out.resize(used);
      return e;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return 0;
}

}  // namespace

StdinRead read_bounded(int fd) {
  StdinRead r;
  struct stat st {};
  const std::size_t hint = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
                               ? static_cast<std::size_t>(st.st_size)
                               : 0;
  r.error = read_into(fd, r.bytes, kMaxManifestBytes + 1, hint);
  r.too_large = r.bytes.size() > kMaxManifestBytes;
  return r;
}

Result<std::string> read_text_file(const std::string& path, TextFile kind) {
  const std::string shown = base::lossy_utf8(path);
  const bool record = kind == TextFile::record;
  // Without O_NONBLOCK, opening a FIFO for a record would wait for a writer before the file type
  // could be checked.
  os::sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (record ? O_NONBLOCK : 0)));
  if (!fd) return std::unexpected(InstallerError::io(shown, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(InstallerError::io(shown, errno));
  // A read-only open succeeds on a directory, so it is refused here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(InstallerError::io(shown, EISDIR));
  if (record && !S_ISREG(st.st_mode)) return std::unexpected(InstallerError::io_text(shown, "not a regular file"));
  std::string text;
  // Only sizes the first buffer. The limit is applied to the bytes actually read, so a file that
  // grows after fstat is still caught.
  const std::size_t hint = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  if (const int e = read_into(fd.get(), text, kMaxManifestBytes + 1, hint); e != 0) {
    return std::unexpected(InstallerError::io(shown, e));
  }
  if (text.size() > kMaxManifestBytes) return std::unexpected(InstallerError::io(shown, EFBIG));
  if (const auto bad = base::utf8_error_offset(text)) {
    return std::unexpected(InstallerError::io_text(shown, "file is not UTF-8 text: " + base::utf8_error_text(*bad)));
  }
  return text;
}

}  // namespace halcyra::cli
