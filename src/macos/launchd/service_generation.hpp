// One running instance of a launchd service, identified by pid plus the kernel's start time of
// that process, so that a restarted service or a reused pid is never taken for the same process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace halcyra::macos {

struct ServiceGeneration {
  std::string program;         // as launchctl print reports it
  std::int32_t pid = 0;        // positive
  std::string start_identity;  // "{seconds}:{microseconds}"

  // The same process: pid and start identity both equal (the program is launchd's word only).
  bool same_process(const ServiceGeneration& other) const {
    return pid == other.pid && start_identity == other.start_identity;
  }
  friend bool operator==(const ServiceGeneration&, const ServiceGeneration&) = default;
};

// Why the start identity of a live pid could not be read: the pid and the kernel query's errno.
struct StartIdentityFault {
  pid_t pid = 0;
  int error = 0;
};
// "proc_pidinfo for pid {pid} returned 0/136 bytes: {os error}".
std::string describe(const StartIdentityFault& fault);

// The start identity of any pid; none when the process is gone.
std::expected<std::optional<std::string>, StartIdentityFault> process_start_identity(pid_t pid);

}  // namespace halcyra::macos
