#include <sys/wait.h>

#include <algorithm>
#include <utility>

#include "os/process/bounded_command.hpp"

namespace halcyra::os::process {

std::optional<Clock::time_point> checked_deadline(Clock::time_point now,
                                                  std::chrono::milliseconds span) {
  // Both the conversion to clock ticks and the addition must stay representable.
  constexpr auto kTickMax = Clock::duration::max();
  if (span > std::chrono::duration_cast<std::chrono::milliseconds>(kTickMax)) return std::nullopt;
  const auto ticks = std::chrono::duration_cast<Clock::duration>(span);
  if (ticks.count() > 0 && now.time_since_epoch() > kTickMax - ticks) return std::nullopt;
  return now + ticks;
}

std::optional<DeadlinePlan> DeadlinePlan::compute(Clock::time_point start,
                                                  Clock::time_point hard) {
  if (hard <= start) return std::nullopt;
  const Clock::duration margin =
      std::min<Clock::duration>((hard - start) / 3, std::chrono::milliseconds(250));
  // With margin at most a third of the span both instants stay at or after start; the clamp keeps
  // that true whatever the arithmetic.
  return DeadlinePlan{std::max(start, hard - 2 * margin), std::max(start, hard - margin), hard};
}

std::optional<int> CommandOutput::exit_code() const {
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

std::string_view kind_name(BoundedCommandErrorKind kind) {
  switch (kind) {
    case BoundedCommandErrorKind::CleanupIncomplete: return "CleanupIncomplete";
    case BoundedCommandErrorKind::DeadlineExceeded: return "DeadlineExceeded";
    case BoundedCommandErrorKind::OutputLimitExceeded: return "OutputLimitExceeded";
    case BoundedCommandErrorKind::UnknownOutcome: return "UnknownOutcome";
    case BoundedCommandErrorKind::Setup: return "Setup";
    case BoundedCommandErrorKind::Io: return "Io";
  }
  return "Io";
}

std::string BoundedCommandError::display() const {
  std::string out = label;
  out += " [";
  out += kind_name(kind);
  out += "]: ";
  out += message;
  return out;
}

}  // namespace halcyra::os::process
