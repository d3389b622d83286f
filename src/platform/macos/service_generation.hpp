// One running instance of a launchd service, identified by pid plus the kernel's start time of
// that process, so that a restarted service or a reused pid is never taken for the same process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace halcyra::platform::macos {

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

// The start identity of any pid; none when the process is gone. Failure: "proc_pidinfo for pid
// {pid} returned {n}/136 bytes: {os error}".
std::expected<std::optional<std::string>, std::string> process_start_identity(pid_t pid);

}  // namespace halcyra::platform::macos
