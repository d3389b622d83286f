/*
 * Turns a pid into a start identity with three outcomes: a value, an empty optional when the query
 * reports ESRCH, or a fault carrying any other errno.
 */
#include "macos/launchd/service_generation.hpp"

#include <cerrno>

#include "base/os_error.hpp"
#include "os/fs/fs_util.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::macos {

std::string describe(const StartIdentityFault& fault) {
  return "proc_pidinfo for pid " + std::to_string(fault.pid) + " returned 0/136 bytes: " +
         base::os_error_text(fault.error);
}

std::expected<std::optional<std::string>, StartIdentityFault> process_start_identity(pid_t pid) {
  // Zero and negative pids name no single process, so the query is not made.
  if (pid <= 0) return std::unexpected(StartIdentityFault{pid, EINVAL});
  auto identity = os::sys::process_start_identity(pid);
  if (identity) return std::optional<std::string>(std::move(*identity));
  if (identity.error() == ESRCH) return std::optional<std::string>{};
  return std::unexpected(StartIdentityFault{pid, identity.error()});
}

}  // namespace halcyra::macos
