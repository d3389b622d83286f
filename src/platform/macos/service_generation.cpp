/*
 * Looks up a process's start identity and sorts the outcome into three: the identity, an empty
 * optional when the system reports no such process, and an error text for any other failure.
 */
#include "platform/macos/service_generation.hpp"

#include <cerrno>

#include "base/os_error.hpp"
#include "platform/fs/fs_util.hpp"
#include "platform/sys/syscalls.hpp"

namespace halcyra::platform::macos {

std::expected<std::optional<std::string>, std::string> process_start_identity(pid_t pid) {
  // Zero and negative values name no single process, so they fail as EINVAL without a lookup.
  if (pid <= 0) return std::unexpected("proc_pidinfo for pid " + std::to_string(pid) + " returned 0/136 bytes: " +
                                       base::os_error_text(EINVAL));
  auto identity = sys::process_start_identity(pid);
  if (identity) return std::optional<std::string>(std::move(*identity));
  if (identity.error() == ESRCH) return std::optional<std::string>{};
  return std::unexpected("proc_pidinfo for pid " + std::to_string(pid) + " returned 0/136 bytes: " +
                         base::os_error_text(identity.error()));
}

}  // namespace halcyra::platform::macos
