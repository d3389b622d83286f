/*
 * Writes and reads back a binary log of length-prefixed records. A sync is captured through its
 * descriptor, serialised field by field and appended as one frame; reading undoes the same steps,
 * so the field order must match on both sides. The log path is shared by the whole process and
 * must be attached first: without it, or without the file, syncs and cuts leave no trace. Failures
 * are not reported to the caller.
 */
#include "power_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halcyra::testhost::power_log {
// Keeps its own offset with pread, so the descriptor's position does not move. An error other than
// EINTR ends the loop like end of file, and what was read so far is returned.
std::string bytes_of(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

namespace {

// Fixed-width fields in the machine's own order: a log is read on the machine that wrote it.
template <typename T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
// The length goes first, so the text may hold newlines or zero bytes: "ab" takes 8 + 2 = 10 bytes.
void put_text(std::string& out, std::string_view text) {
  put<std::uint64_t>(out, text.size());
  out.append(text);
}
// Fields go out singly, 8 + 8 + 4 + 8 = 28 bytes, so no struct padding reaches the log. Reader::id
// takes them in this order.
void put_id(std::string& out, const FileId& id) {
  put(out, id.ino);
  put(out, id.born_sec);
  put(out, id.born_nsec);
  put(out, id.generation);
}

// A cursor over bytes it does not own, which must outlive it. Once input runs short ok_ stays
// false, so a caller can read several fields and check once at the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  template <typename T>
  T get() {
    T v{};
    if (in_.size() < sizeof v) {
      ok_ = false;
      return v;
    }
    // Fields follow each other unaligned, so they are copied out rather than read through a cast
    // pointer.
    std::memcpy(&v, in_.data(), sizeof v);
    in_.remove_prefix(sizeof v);
    return v;
  }
  std::string text() {
    const auto n = get<std::uint64_t>();
    if (!ok_ || in_.size() < n) {
      ok_ = false;
      return {};
    }
    std::string out(in_.substr(0, n));
    in_.remove_prefix(n);
    return out;
  }
  FileId id() {
    FileId f;
    f.ino = get<std::uint64_t>();
    f.born_sec = get<std::int64_t>();
    f.born_nsec = get<std::uint32_t>();
    f.generation = get<std::uint64_t>();
    return f;
  }

 private:
  std::string_view in_;
  bool ok_ = true;
};

constexpr char kSync = 'S';
constexpr char kCut = 'C';

std::string g_log;

void append(const std::string& record) {
  if (g_log.empty()) return;
  // There is no O_CREAT: the file's existence is what switches logging on, and this must not
  // create it.
  const int fd = ::open(g_log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;  // no log: no power cut is being modelled
  std::string framed;
  // The frame has the same shape as put_text, which lets read() fetch a whole record with
  // Reader::text.
  put<std::uint64_t>(framed, record.size());
  framed += record;
  // One write: appends of two processes cannot interleave.
  for (std::string_view left = framed; !left.empty();) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

// Whatever cannot be found out stays zero, and the inode number is taken from the caller's stat.
FileId id_of(int dirfd, const char* path, std::uint64_t ino) {
  FileId f;
  f.ino = ino;
  struct statx sx {};
  const bool self = *path == '\0';
  const int flags = AT_SYMLINK_NOFOLLOW | (self ? AT_EMPTY_PATH : 0);
  // statx can succeed without supplying a birth time, so the mask is checked as well.
  if (::statx(dirfd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    f.born_sec = sx.stx_btime.tv_sec;
    f.born_nsec = sx.stx_btime.tv_nsec;
  }
  // O_NONBLOCK keeps a FIFO from waiting for a writer; O_NOFOLLOW makes a symlink fail to open,
  // leaving its generation at zero.
  const int fd = self ? dirfd : ::openat(dirfd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return f;
  long generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) f.generation = static_cast<std::uint64_t>(generation);
  if (!self) ::close(fd);
  return f;
}

std::optional<Node> capture(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) return std::nullopt;
  Node node{id_of(fd, "", st.st_ino), st.st_mode, st.st_uid, st.st_gid, {}, {}};
  if (S_ISREG(st.st_mode)) {
    // The descriptor being synced may be write-only: read the same file through one of our own.
    const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (own >= 0) {
      node.bytes = bytes_of(own);
      ::close(own);
    }
    return node;
  }
  // Opening "." gives a separate directory position, and closedir can close this descriptor
  // without touching the caller's.
  const int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (d == nullptr) {
    if (dup >= 0) ::close(dup);
    return node;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat es {};
    // An entry removed since readdir returned it fails here and is left out.
    if (::fstatat(fd, name.c_str(), &es, AT_SYMLINK_NOFOLLOW) == 0) node.entries[name] = id_of(fd, name.c_str(), es.st_ino);
  }
  ::closedir(d);
  return node;
}

void attach(std::string log_path) { g_log = std::move(log_path); }

void synced(int fd, bool full) {
  // Checked before capturing, which would otherwise read the whole file for nothing.
  if (g_log.empty() || ::access(g_log.c_str(), F_OK) != 0) return;
  const auto node = capture(fd);
  if (!node) return;
  std::string r(1, kSync);
  put<std::uint8_t>(r, full ? 1 : 0);
  put_id(r, node->id);
  put<std::uint32_t>(r, node->mode);
  put<std::uint32_t>(r, node->uid);
  put<std::uint32_t>(r, node->gid);
  put_text(r, node->bytes);
  put<std::uint64_t>(r, node->entries.size());
  for (const auto& [name, id] : node->entries) {
    put_text(r, name);
    put_id(r, id);
  }
  append(r);
}

void cut() { append(std::string(1, kCut)); }

std::vector<Record> read(const std::string& log_path) {
  std::vector<Record> out;
  const int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  const std::string all = bytes_of(fd);
  ::close(fd);
  Reader frames(all);
  for (;;) {
    const std::string record = frames.text();
    // A clean end of the log also lands here, as no length is left to read.
    if (!frames.ok() || record.empty() || record[0] == kCut) break;
    Reader in(std::string_view(record).substr(1));
    Record r;
    r.full = in.get<std::uint8_t>() != 0;
    r.node.id = in.id();
    r.node.mode = in.get<std::uint32_t>();
    r.node.uid = in.get<std::uint32_t>();
    r.node.gid = in.get<std::uint32_t>();
    r.node.bytes = in.text();
    // Testing ok() stops a damaged count from looping on past the end of the record.
    for (auto n = in.get<std::uint64_t>(); in.ok() && n > 0; --n) {
      std::string name = in.text();
      r.node.entries[std::move(name)] = in.id();
    }
    // A record that breaks off inside a field is dropped, along with everything after it.
    if (!in.ok()) break;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace halcyra::testhost::power_log
