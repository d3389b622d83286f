// What `launchctl print gui/{uid}/{label}` says about one service: whether launchd knows it (from
// the wait status and, on failure, the exact not-found text), and, for a registered service, its
// state, pid and program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"
#include "os/process/bounded_command.hpp"

namespace halcyra::macos {

// Whether launchd knows the service printed for target "gui/{uid}/{label}". Status 0 is
// registered; exit 113 with exactly "Bad request.\nCould not find service \"{label}\" in domain for
// user gui: {uid}" on standard error (trimmed) is not registered. Failures, all HostStep
// ("service_probe", ...): "service target is not canonical", "launchctl print failed with exit code
// {code}: {stderr}".
Result<bool> classify_print(const os::process::CommandOutput& out, std::string_view target);

struct PrintedProcess {
  std::string program;
  std::int32_t pid = 0;
};

// The running process of a registered service, or none when it is not running. Only the first
// "state", "pid" and "program" lines count (nested blocks come later in real output). Failures, all
// HostStep ("service_health_identity", ...): "invalid launchd pid: {error}", "launchctl running
// service has no positive pid", "launchctl running service has no canonical program path".
Result<std::optional<PrintedProcess>> parse_print(std::string_view text);

// One job of `launchctl list`, a line "PID\tStatus\tLabel": its label, and its pid when it runs
// (the pid "-" for a job that does not). Lines without two tabs, the header among them, are no job.
struct ListedJob {
  std::string label;
  std::optional<pid_t> pid;
};
std::vector<ListedJob> parse_list(std::string_view text);

}  // namespace halcyra::macos
