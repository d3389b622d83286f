// The host's process table, read without trusting any process: every pid, and who a pid runs as.
// Used to find the console user's running copies of an app whose bundle is about to be replaced.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "os/sys/syscalls.hpp"

namespace halcyra::os::sys {

// At most this many pids are listed (proc_listallpids fills a caller's buffer; a host with more
// processes than this is refused with E2BIG rather than judged on a part of its table).
inline constexpr std::size_t kMaxHostPids = 65536;

// Every pid on the host (proc_listallpids / the numeric entries of /proc), in no order.
SysResult<std::vector<pid_t>> all_pids(std::size_t max_pids = kMaxHostPids);

struct ProcessOwner {
  uid_t real = 0;
  uid_t effective = 0;
};
// The real and effective uid of a pid (proc_pidinfo PROC_PIDTBSDINFO / the "Uid:" line of
// /proc/<pid>/status). ESRCH if the process is gone.
SysResult<ProcessOwner> process_owner(pid_t pid);

}  // namespace halcyra::os::sys
