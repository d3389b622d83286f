// The bounded process runner: every external command the installer runs goes through here. Three
// guarantees: the whole run, killing and reaping included, ends by one hard deadline; the command
// and everything it left in its process group are gone before a success is returned; the captured
// output is bounded.
//
// The command runs without a shell: an absolute program, an argument vector, an environment of
// exactly PATH and LC_ALL, stdin the null device or a pipe fed during the wait, stdout and stderr
// into anonymous files, in a new process group that it leads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::os::process {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kOutputLimit = 1'048'576;  // bytes per captured stream

// now + span, or none when the instant cannot be represented on the clock.
std::optional<Clock::time_point> checked_deadline(Clock::time_point now,
                                                  std::chrono::milliseconds span);

// The three instants of one run, from its start S and hard deadline D, with margin
// m = min((D - S) / 3, 250 ms): the SIGTERM grace and the SIGKILL wait each get at least m.
struct DeadlinePlan {
  Clock::time_point wait_deadline;  // D - 2m: last instant to spawn; end of the normal wait
  Clock::time_point kill_deadline;  // D - m: end of the grace period after SIGTERM
  Clock::time_point hard_deadline;  // D: end of the SIGKILL wait, of reaping and of reading

  // None unless hard is after start.
  static std::optional<DeadlinePlan> compute(Clock::time_point start, Clock::time_point hard);
};

// A finished command. Callers interpret the status themselves.
struct CommandOutput {
  std::int32_t status = 0;   // raw wait status
  std::string stdout_bytes;  // at most kOutputLimit bytes
  std::string stderr_bytes;  // at most kOutputLimit bytes

  // The exit code when the command exited normally; none when a signal ended it.
  std::optional<int> exit_code() const;
  // Exited normally with code 0.
  bool succeeded() const { return status == 0; }
};

// What went wrong, weightiest first: where one failure leads to another (a timeout, then a cleanup
// that could not finish) the error carries the weightier kind.
enum class BoundedCommandErrorKind : std::uint8_t {
  CleanupIncomplete,
  DeadlineExceeded,
  OutputLimitExceeded,
  UnknownOutcome,
  Setup,
  Io,
};
std::string_view kind_name(BoundedCommandErrorKind kind);

struct BoundedCommandError {
  std::string label;    // the caller's name for the command (its step label)
  std::string message;  // the full text
  BoundedCommandErrorKind kind = BoundedCommandErrorKind::Io;

  // "{label} [{kind}]: {message}"
  std::string display() const;
};

template <class T>
using BoundedResult = std::expected<T, BoundedCommandError>;

// Shared with a caller (or another thread) that must know exactly which process generation a run
// started, signalled and reaped. Each pid is set once, by compare-and-swap from 0; a SpawnReadiness
// serves one run only.
struct SpawnReadiness {
  std::atomic<pid_t> leader_pid{0};
  std::atomic<pid_t> reaped_pid{0};
  std::atomic<bool> term_sent{false};
  std::atomic<bool> kill_sent{false};
};

// Runs program (an absolute path) with args (argv[1..]) and, if given, feeds stdin_payload to its
// standard input; the hard deadline is now + timeout. "timed out" messages report timeout.
BoundedResult<CommandOutput> run_with_timeout(std::string_view label, const std::string& program,
                                              const std::vector<std::string>& args,
                                              std::optional<std::string_view> stdin_payload,
                                              std::chrono::milliseconds timeout);

// The same with a given hard deadline (stdin is the null device); a deadline not in the future
// spawns nothing. "timed out" messages report the time that was left at the call.
BoundedResult<CommandOutput> run_until(std::string_view label, const std::string& program,
                                       const std::vector<std::string>& args,
                                       Clock::time_point hard_deadline,
                                       SpawnReadiness* readiness = nullptr);

}  // namespace halcyra::os::process
