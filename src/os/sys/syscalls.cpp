#include "os/sys/syscalls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "os/sys/unique_fd.hpp"

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc.h>  // SZOMB
#include <sys/proc_info.h>
#endif

namespace halcyra::os::sys {

namespace {
SysResult<> check(int rc) {
  if (rc == 0) return {};
  return std::unexpected(errno);
}
}  // namespace

SysResult<> rename_exchange(int from_dir, const char* from, int to_dir, const char* to) {
#if defined(__APPLE__)
  return check(::renameatx_np(from_dir, from, to_dir, to, RENAME_SWAP));
#else
  return check(::renameat2(from_dir, from, to_dir, to, RENAME_EXCHANGE));
#endif
}

SysResult<> rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
#if defined(__APPLE__)
  return check(::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL));
#else
  return check(::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE));
#endif
}

namespace {
std::int64_t ns_of(const struct timespec& t) noexcept {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}
}  // namespace

#if defined(__APPLE__)
std::int64_t change_time_ns(const struct stat& st) noexcept { return ns_of(st.st_ctimespec); }
std::int64_t modify_time_ns(const struct stat& st) noexcept { return ns_of(st.st_mtimespec); }
#else
std::int64_t change_time_ns(const struct stat& st) noexcept { return ns_of(st.st_ctim); }
std::int64_t modify_time_ns(const struct stat& st) noexcept { return ns_of(st.st_mtim); }
#endif

std::int64_t wall_clock_ns() noexcept {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

namespace {
std::atomic<DurabilityHook> g_durability_hook{nullptr};
}  // namespace

void set_durability_hook(DurabilityHook hook) noexcept { g_durability_hook.store(hook, std::memory_order_relaxed); }

namespace {
SysResult<> sync_with(int fd, SyncKind kind) {
  if (const DurabilityHook hook = g_durability_hook.load(std::memory_order_relaxed)) {
    if (const int injected = hook(fd, kind); injected != 0) return std::unexpected(injected);
  }
  for (;;) {
#if defined(__APPLE__)
    const int rc = kind == SyncKind::full ? ::fcntl(fd, F_FULLFSYNC) : ::fsync(fd);
#else
    const int rc = ::fsync(fd);
#endif
    if (rc == 0) return {};
    if (errno != EINTR) return std::unexpected(errno);
  }
}
}  // namespace

SysResult<> full_sync(int fd) { return sync_with(fd, SyncKind::full); }
SysResult<> plain_sync(int fd) { return sync_with(fd, SyncKind::plain); }

SysResult<UniqueFd> open_unnamed(int dir_fd, mode_t mode) {
#if defined(O_TMPFILE)
  UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (fd) return fd;
  // Older kernels and some file systems refuse the flag in one of these ways.
  if (errno == EISDIR || errno == EINVAL || errno == ENOENT) return std::unexpected(EOPNOTSUPP);
  return std::unexpected(errno);
#else
  (void)dir_fd;
  (void)mode;
  return std::unexpected(EOPNOTSUPP);
#endif
}

SysResult<> link_unnamed(int fd, int dir_fd, const char* name) {
#if defined(O_TMPFILE)
  if (::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return {};
  // Without CAP_DAC_READ_SEARCH the empty path is refused; through /proc any process may link.
  if (errno != ENOENT && errno != EPERM) return std::unexpected(errno);
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return check(::linkat(AT_FDCWD, self, dir_fd, name, AT_SYMLINK_FOLLOW));
#else
  (void)fd;
  (void)dir_fd;
  (void)name;
  return std::unexpected(EOPNOTSUPP);
#endif
}

#if defined(__APPLE__)

// proc_pidinfo answers with the number of bytes it filled: 0 with errno on failure (ESRCH when the
// process is gone). A record shorter than asked is a failure of its own (EIO): it says nothing of
// the process being gone, and taking it for that would let a live generation pass as ended.
static SysResult<struct proc_bsdinfo> bsd_info(pid_t pid) {
  struct proc_bsdinfo info {};
  errno = 0;
  const int n = ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info);
  if (n == static_cast<int>(sizeof info)) return info;
  if (n <= 0 && errno != 0) return std::unexpected(errno);
  return std::unexpected(EIO);
}

SysResult<std::string> process_start_identity(pid_t pid) {
  const auto info = bsd_info(pid);
  if (!info) return std::unexpected(info.error());
  return std::to_string(info->pbi_start_tvsec) + ":" + std::to_string(info->pbi_start_tvusec);
}

SysResult<ProcessGroupState> process_group_state(pid_t pid) {
  const auto info = bsd_info(pid);
  if (!info) return std::unexpected(info.error());
  return ProcessGroupState{static_cast<pid_t>(info->pbi_pgid), info->pbi_status == SZOMB,
                           static_cast<pid_t>(info->pbi_pid)};
}

SysResult<std::vector<pid_t>> pids_in_group(pid_t pgrp, std::size_t max_pids) {
  std::vector<pid_t> pids(max_pids);
  int bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(pgrp), pids.data(),
                              static_cast<int>(pids.size() * sizeof(pid_t)));
  if (bytes < 0) return std::unexpected(errno);
  pids.resize(static_cast<std::size_t>(bytes) / sizeof(pid_t));
  if (pids.size() >= max_pids) return std::unexpected(E2BIG);
  std::erase(pids, 0);
  return pids;
}

SysResult<UniqueFd> process_exit_descriptor(pid_t) { return std::unexpected(ENOSYS); }

SysResult<UniqueFd> anonymous_file(const char* purpose) {
  // Created exclusively (mode 0600) in root's private temporary directory and unlinked at once;
  // the descriptor is the only way to reach it.
  std::string dir = user_temp_dir().value_or(P_tmpdir);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string path = dir + "halcyra-" + purpose + ".XXXXXXXX";
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
  return fd;
}

SysResult<std::string> process_path(pid_t pid) {
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  int n = ::proc_pidpath(pid, buf, sizeof buf);
  if (n <= 0) return std::unexpected(errno ? errno : ESRCH);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> user_temp_dir() {
  char buf[1024];
  size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
  if (n == 0 || n > sizeof buf) return std::nullopt;
  return std::string(buf);
}

#else  // Linux: /proc

namespace {

// Reads a small /proc file whole (they are generated, so size from fstat is 0).
SysResult<std::string> read_proc_file(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The fields of /proc/<pid>/stat after the command name, which may itself contain spaces and ')'.
// fields[0] is field 3 (state).
SysResult<std::vector<std::string_view>> stat_fields(const std::string& text) {
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::unexpected(EPROTO);
  std::vector<std::string_view> fields;
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    auto end = rest.find_first_of(" \n");
    if (rest.empty()) break;
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

template <class T>
SysResult<T> parse_number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::unexpected(EPROTO);
  return v;
}

SysResult<std::vector<std::string_view>> pid_stat(pid_t pid, std::string& storage) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  auto text = read_proc_file(path);
  if (!text) return std::unexpected(text.error() == ENOENT ? ESRCH : text.error());
  storage = std::move(*text);
  auto fields = stat_fields(storage);
  if (!fields || fields->size() < 20) return std::unexpected(EPROTO);
  return fields;
}

SysResult<unsigned long long> boot_time_seconds() {
  auto text = read_proc_file("/proc/stat");
  if (!text) return std::unexpected(text.error());
  auto pos = text->find("\nbtime ");
  if (pos == std::string::npos) return std::unexpected(EPROTO);
  auto start = pos + 7;
  auto end = text->find('\n', start);
  return parse_number<unsigned long long>(std::string_view(*text).substr(start, end - start));
}

}  // namespace

SysResult<std::string> process_start_identity(pid_t pid) {
  std::string storage;
  auto fields = pid_stat(pid, storage);
  if (!fields) return std::unexpected(fields.error());
  // Field 22, starttime, in clock ticks since boot.
  auto ticks = parse_number<unsigned long long>((*fields)[19]);
  if (!ticks) return std::unexpected(ticks.error());
  auto boot = boot_time_seconds();
  if (!boot) return std::unexpected(boot.error());
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::unexpected(EINVAL);
  const auto uhz = static_cast<unsigned long long>(hz);
  const unsigned long long seconds = *boot + *ticks / uhz;
  const unsigned long long micros = (*ticks % uhz) * 1'000'000ull / uhz;
  return std::to_string(seconds) + ":" + std::to_string(micros);
}

SysResult<ProcessGroupState> process_group_state(pid_t pid) {
  std::string storage;
  auto fields = pid_stat(pid, storage);
  if (!fields) return std::unexpected(fields.error());
  auto pgrp = parse_number<pid_t>((*fields)[2]);  // field 5
  if (!pgrp) return std::unexpected(pgrp.error());
  auto reported = parse_number<pid_t>(std::string_view(storage).substr(0, storage.find(' ')));
  if (!reported) return std::unexpected(reported.error());
  const char state = (*fields)[0].empty() ? '?' : (*fields)[0][0];
  return ProcessGroupState{*pgrp, state == 'Z' || state == 'X', *reported};
}

SysResult<std::vector<pid_t>> pids_in_group(pid_t pgrp, std::size_t max_pids) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::unexpected(errno);
  std::vector<pid_t> pids;
  int failure = 0;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_number<pid_t>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    // getpgid is one system call per pid, where reading the stat record costs three plus its
    // rendering; the record is read only when the call itself is refused.
    pid_t group = ::getpgid(*pid);
    if (group < 0) {
      if (errno == ESRCH) continue;  // exited between the listing and the query
      auto state = process_group_state(*pid);
      if (!state) continue;
      group = state->pgrp;
    }
    if (group != pgrp) continue;
    if (pids.size() >= max_pids) {
      failure = E2BIG;
      break;
    }
    pids.push_back(*pid);
  }
  ::closedir(dir);
  if (failure != 0) return std::unexpected(failure);
  return pids;
}

SysResult<UniqueFd> process_exit_descriptor(pid_t pid) {
#if defined(SYS_pidfd_open)
  // pidfd_open always sets close-on-exec on the new descriptor.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(static_cast<int>(fd));
#else
  (void)pid;
  return std::unexpected(ENOSYS);
#endif
}

SysResult<UniqueFd> anonymous_file(const char* purpose) {
  UniqueFd fd(::memfd_create(purpose, MFD_CLOEXEC));
  if (fd) return fd;
  if (errno != ENOSYS) return std::unexpected(errno);
  // Kernels without memfd: an O_TMPFILE inode is never linked into the directory.
  fd.reset(::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno);
  return fd;
}

SysResult<std::string> process_path(pid_t pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char buf[4096];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n < 0) return std::unexpected(errno == ENOENT ? ESRCH : errno);
  if (static_cast<std::size_t>(n) == sizeof buf) return std::unexpected(ENAMETOOLONG);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> user_temp_dir() { return std::nullopt; }

#endif

}  // namespace halcyra::os::sys
