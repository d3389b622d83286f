// Host commands of the platform operations: bounded by their own timeout and by the package run's
// transition deadline, with runner failures turned into the program's error type.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"
#include "os/process/bounded_command.hpp"

namespace halcyra::os::process {

// The instant by which every host command of the current stretch of a package run must end, and
// the budget it was armed with (reported in timeout messages whatever a command's own timeout).
struct TransitionDeadline {
  Clock::time_point deadline;
  std::chrono::milliseconds budget{0};
};

// A transition deadline of monotonic now + budget; HostStep ("transition_deadline",
// "deadline overflow") when the instant cannot be represented.
Result<TransitionDeadline> arm_transition_deadline(std::chrono::milliseconds budget);

// The earlier of the transition deadline (when armed) and monotonic now + span; HostStep
// ("transition_deadline", "deadline overflow") when now + span cannot be represented.
Result<Clock::time_point> deadline_within(const std::optional<TransitionDeadline>& transition,
                                          std::chrono::milliseconds span);

// A runner failure as the program's error: kind DeadlineExceeded becomes HostStepTimeout (label,
// timeout_ms); any other kind HostStep (label, the failure's display).
InstallerError to_host_step_error(const BoundedCommandError& failure, std::uint64_t timeout_ms);

// Not armed: run_with_timeout with timeout. Armed: run_until the earlier of the transition deadline
// and now + timeout (HostStepTimeout at once when that has passed). A runner failure of kind
// DeadlineExceeded becomes HostStepTimeout (label, the timeout's milliseconds when not armed, the
// armed budget's when armed); any other becomes HostStep (label, the failure's display).
Result<CommandOutput> run_host_command(const std::optional<TransitionDeadline>& transition,
                                       std::string_view label, const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout);

}  // namespace halcyra::os::process
