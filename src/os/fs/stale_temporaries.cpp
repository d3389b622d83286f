/*
 * Clears leftovers from one directory in two passes: names are listed and filtered by the pid they
 * carry, then each candidate is examined on disk and unlinked. The name parser gates the whole
 * sweep, so an entry it rejects is never touched. Failures are swallowed throughout, and a failed
 * listing ends the sweep.
 */
#include "os/fs/stale_temporaries.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "os/fs/list_dir.hpp"

namespace halcyra::os::fs {
namespace {

constexpr std::string_view kMkdirPrefix = ".halcyra-installer-mkdir.";
constexpr std::string_view kPrefixes[] = {".halcyra-installer.", ".halcyra-installer-remove.", kMkdirPrefix};

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Signal 0 delivers nothing and only probes. EPERM means the process exists under another user, so
// ESRCH alone counts as gone.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

std::optional<pid_t> managed_temp_owner(std::string_view name) {
  for (const std::string_view prefix : kPrefixes) {
    // At most one prefix can match, since the shortest ends in a dot where the others have a
    // hyphen; table order is irrelevant.
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view pid_text = rest.substr(0, dot);
    // ".halcyra-installer.12.7" yields 12, while ".halcyra-installer.12.7.bak" fails because
    // "7.bak" is not all digits.
    if (!all_digits(pid_text) || !all_digits(rest.substr(dot + 1))) return std::nullopt;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // An overflowing pid is rejected here, and so is 0, which would make kill probe the caller's
    // own process group.
    if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

void remove_stale_temporaries(int dir_fd, uid_t uid) {
  auto names = list_dir_at(dir_fd);
  if (!names) return;
  std::vector<std::string> stale;
  for (std::string& name : *names) {
    const std::optional<pid_t> owner = managed_temp_owner(name);
    if (owner && *owner != ::getpid() && !process_exists(*owner)) stale.push_back(std::move(name));
  }
  for (const std::string& name : stale) {
    // A symbolic link is reported as itself, so it matches neither type test below and stays.
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid != uid && st.st_uid != 0) continue;
    // A directory goes only if it is empty: rmdir refuses any other, whoever filled it.
    if (name.starts_with(kMkdirPrefix)) {
      if (S_ISDIR(st.st_mode)) (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else if (S_ISREG(st.st_mode)) {
      (void)::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

}  // namespace halcyra::os::fs
