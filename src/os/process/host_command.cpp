/*
 * Bounds a host command by time and translates the runner's failures into InstallerError. A caller
 * arms one absolute instant and passes it to successive runs, so time used by one command shortens
 * what is left for the next. Each run picks its effective deadline, hands it to the bounded runner
 * and maps the outcome. Nothing is stored here between calls.
 */
#include "os/process/host_command.hpp"

#include <algorithm>
#include <utility>

namespace halcyra::os::process {

namespace {

InstallerError deadline_overflow() {
  return InstallerError::host_step("transition_deadline", "deadline overflow");
}

// Clamps negatives to 0, since casting -1 straight to unsigned would report 18446744073709551615
// ms.
std::uint64_t whole_millis(std::chrono::milliseconds d) {
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
}

}  // namespace

InstallerError to_host_step_error(const BoundedCommandError& failure, std::uint64_t timeout_ms) {
  if (failure.kind == BoundedCommandErrorKind::DeadlineExceeded) {
    return InstallerError::host_step_timeout(failure.label, timeout_ms);
  }
  return InstallerError::host_step(failure.label, failure.display());
}

Result<TransitionDeadline> arm_transition_deadline(std::chrono::milliseconds budget) {
  auto deadline = checked_deadline(Clock::now(), budget);
  if (!deadline) return std::unexpected(deadline_overflow());
  return TransitionDeadline{*deadline, budget};
}

Result<Clock::time_point> deadline_within(const std::optional<TransitionDeadline>& transition,
                                          std::chrono::milliseconds span) {
  auto deadline = checked_deadline(Clock::now(), span);
  if (!deadline) return std::unexpected(deadline_overflow());
  // The result may already lie in the past when the transition deadline has expired; that is not
  // an error here.
  if (transition) return std::min(*deadline, transition->deadline);
  return *deadline;
}

Result<CommandOutput> run_host_command(const std::optional<TransitionDeadline>& transition,
                                       std::string_view label, const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
  BoundedResult<CommandOutput> result;
  std::uint64_t reported_ms = 0;
  if (!transition) {
    reported_ms = whole_millis(timeout);
    result = run_with_timeout(label, program, args, std::nullopt, timeout);
  } else {
    // The run's own timeout can only shorten the transition deadline; a timeout too large to add
    // leaves the transition deadline in force.
    const auto now = Clock::now();
    const auto own = checked_deadline(now, timeout);
    const auto deadline = own ? std::min(*own, transition->deadline) : transition->deadline;
    // Reports the armed budget, not the time left: with a 60000 ms budget, 5 s remaining and a 10
    // s timeout, the run is cut at 5 s but the error says 60000.
    reported_ms = whole_millis(transition->budget);
    // A zero timeout also ends here, because own then equals now.
    if (deadline <= now) {
      return std::unexpected(InstallerError::host_step_timeout(std::string(label), reported_ms));
    }
    result = run_until(label, program, args, deadline);
  }
  if (result) return std::move(*result);
  return std::unexpected(to_host_step_error(result.error(), reported_ms));
}

}  // namespace halcyra::os::process
