#include "os/sys/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#endif

namespace halcyra::os::sys {

#if defined(__APPLE__)

SysResult<std::vector<pid_t>> all_pids(std::size_t max_pids) {
  std::vector<pid_t> pids(max_pids);
  const int n = ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (n < 0) return std::unexpected(errno);
  // proc_listallpids answers with a count of pids; a full buffer may have cut the table short.
  if (static_cast<std::size_t>(n) >= max_pids) return std::unexpected(E2BIG);
  pids.resize(static_cast<std::size_t>(n));
  std::erase(pids, 0);
  return pids;
}

SysResult<ProcessOwner> process_owner(pid_t pid) {
  struct proc_bsdinfo info {};
  errno = 0;
  const int n = ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info);
  // A short record is a failure of its own, not a sign that the process is gone.
  if (n <= 0 && errno != 0) return std::unexpected(errno);
  if (n != static_cast<int>(sizeof info)) return std::unexpected(EIO);
  return ProcessOwner{info.pbi_ruid, info.pbi_uid};
}

#else  // Linux: /proc

namespace {

template <class T>
bool parse_number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

SysResult<std::vector<pid_t>> all_pids(std::size_t max_pids) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::unexpected(errno);
  std::vector<pid_t> pids;
  int failure = 0;
  while (dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    if (pids.size() >= max_pids) {
      failure = E2BIG;
      break;
    }
    pids.push_back(pid);
  }
  ::closedir(dir);
  if (failure != 0) return std::unexpected(failure);
  return pids;
}

SysResult<ProcessOwner> process_owner(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno == ENOENT ? ESRCH : errno);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno == ESRCH ? ESRCH : errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // "Uid:\t{real}\t{effective}\t{saved}\t{filesystem}"
  const std::size_t at = text.find("\nUid:");
  if (at == std::string::npos) return std::unexpected(EPROTO);
  std::string_view rest = std::string_view(text).substr(at + 5);
  rest = rest.substr(0, rest.find('\n'));
  uid_t ids[2] = {0, 0};
  for (uid_t& id : ids) {
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    const std::size_t end = rest.find_first_of("\t ");
    if (!parse_number(rest.substr(0, end), id)) return std::unexpected(EPROTO);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return ProcessOwner{ids[0], ids[1]};
}

#endif

}  // namespace halcyra::os::sys
