#include "os/process/bounded_command.hpp"

#include <fcntl.h>
#include <paths.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/os_error.hpp"
#include "os/process/child_spawn.hpp"
#include "os/process/failure.hpp"
#include "os/process/process_group.hpp"
#include "os/process/stdin_feed.hpp"
#include "os/sys/syscalls.hpp"
#include "os/sys/run_log.hpp"
#include "os/sys/trace_scope.hpp"
#include "os/sys/unique_fd.hpp"

namespace halcyra::os::process {

namespace {

using detail::Failure;
using detail::labelled;
using detail::plain;
using detail::StdinFeed;
using sys::UniqueFd;
using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 65'536;
// While waiting for completion without an exit descriptor the poll starts short, so that a quick
// command is not held back, and backs off to 10 ms.
constexpr Clock::duration kFirstPoll = 100us;
constexpr Clock::duration kCompletionPoll = 10ms;
constexpr Clock::duration kReapPoll = 5ms;

using K = BoundedCommandErrorKind;

BoundedCommandError make_error(std::string_view label, Failure f) {
  return BoundedCommandError{std::string(label), std::move(f.text), f.kind};
}

// Sleeps d, resuming after interruption.
void sleep_for(Clock::duration d) {
  if (d <= Clock::duration::zero()) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec want{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec rest{};
  while (::nanosleep(&want, &rest) != 0 && errno == EINTR) want = rest;
}

// Waits until one of fds is ready, until `until` passes, or a signal arrives; the caller re-checks
// its conditions in every case.
void wait_ready(pollfd* fds, nfds_t count, Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return;
  if (count == 0) return sleep_for(left);
#if defined(__linux__)
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  (void)::ppoll(fds, count, &timeout, nullptr);
#else
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  (void)::poll(fds, count, static_cast<int>(std::min<long long>(ms, 1000)));
#endif
}

// One spawned command: its leader (unreaped until its group is proven empty) and its deadlines.
struct Leader {
  std::string_view label;
  pid_t pid = 0;
  DeadlinePlan plan;
  SpawnReadiness* readiness = nullptr;
  UniqueFd exit_fd;  // readable once the leader has exited; invalid where the system has none
};

// Blocks until the leader may have exited or `until` passes; without an exit descriptor, a
// scheduler yield.
void wait_for_leader(const Leader& run, Clock::time_point until) {
  if (!run.exit_fd) {
    ::sched_yield();
    return;
  }
  pollfd fd{run.exit_fd.get(), POLLIN, 0};
  wait_ready(&fd, 1, until);
}

std::expected<void, Failure> wait_for_completion(Leader& run, StdinFeed& stdin_feed,
                                                 std::chrono::milliseconds reported) {
  Clock::duration poll = kFirstPoll;
  while (Clock::now() < run.plan.wait_deadline) {
    if (auto fed = stdin_feed.feed(run.label); !fed) return fed;
    auto exited = detail::leader_exited(run.pid);
    if (!exited) return std::unexpected(labelled(run.label, exited.error()));
    if (!*exited) {
      pollfd fds[2];
      nfds_t count = 0;
      if (run.exit_fd) fds[count++] = pollfd{run.exit_fd.get(), POLLIN, 0};
      if (stdin_feed.writable_fd() >= 0) fds[count++] = pollfd{stdin_feed.writable_fd(), POLLOUT, 0};
      const auto until = run.exit_fd ? run.plan.wait_deadline
                                     : std::min(run.plan.wait_deadline, Clock::now() + poll);
      poll = std::min(poll * 2, kCompletionPoll);
      wait_ready(fds, count, until);
      continue;
    }
    if (stdin_feed.pending()) {
      return std::unexpected(
          labelled(run.label, "leader exited before consuming the complete stdin payload", K::Io));
    }
    auto occupied = detail::group_occupied(run.pid, run.pid);
    if (!occupied) return std::unexpected(labelled(run.label, occupied.error()));
    if (*occupied) {
      return std::unexpected(labelled(run.label, "leader exited while a descendant remained", K::Io));
    }
    return {};
  }
  return std::unexpected(
      labelled(run.label, "timed out after " + std::to_string(reported.count()) + " ms", K::DeadlineExceeded));
}

enum class Settled { Empty, Remaining, CheckFailed };

// After a signal: waits until the leader has exited and nothing else of its group is alive, or
// until `until`. A failed check is added to problems.
Settled settle(const Leader& run, Clock::time_point until, std::vector<Failure>& problems) {
  for (;;) {
    auto exited = detail::leader_exited(run.pid);
    if (!exited) {
      problems.push_back(exited.error());
      return Settled::CheckFailed;
    }
    if (*exited) {
      auto occupied = detail::group_occupied(run.pid, run.pid);
      if (!occupied) {
        problems.push_back(occupied.error());
        return Settled::CheckFailed;
      }
      if (!*occupied) return Settled::Empty;
    }
    if (Clock::now() >= until) return Settled::Remaining;
    // While the leader lives the group cannot be empty, so its exit is worth blocking on; once it
    // is a zombie only polling can see the rest of the group go.
    if (*exited) {
      ::sched_yield();
    } else {
      wait_for_leader(run, until);
    }
  }
}

void mark(std::atomic<bool> SpawnReadiness::*flag, SpawnReadiness* readiness) {
  if (readiness != nullptr) (readiness->*flag).store(true);
}

// Reaps the leader, which is known to have exited; the body of a failure, without a prefix.
std::expected<int, Failure> reap_leader(const Leader& run) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(run.pid, &status, WNOHANG);
    if (r == run.pid) return status;
    if (r == 0) {
      const auto now = Clock::now();
      if (now >= run.plan.hard_deadline) {
        return std::unexpected(plain("cleanup: leader reap exceeded the one hard deadline", K::CleanupIncomplete));
      }
      sleep_for(std::min(kReapPoll, run.plan.hard_deadline - now));
      continue;
    }
    if (errno == EINTR) continue;
    return std::unexpected(plain("cleanup: reap child: " + base::os_error_text(errno), K::CleanupIncomplete));
  }
}

// Records the reap of this run's leader in the caller's SpawnReadiness.
std::expected<void, Failure> record_reap(const Leader& run) {
  if (run.readiness == nullptr) return {};
  const pid_t leader = run.readiness->leader_pid.load();
  if (leader != run.pid) {
    return std::unexpected(plain("spawn readiness reaped generation mismatch (" + std::to_string(leader) +
                                     " != " + std::to_string(run.pid) + ")",
                                 K::CleanupIncomplete));
  }
  pid_t expected = 0;
  if (!run.readiness->reaped_pid.compare_exchange_strong(expected, run.pid)) {
    return std::unexpected(plain("spawn readiness recorded duplicate reap (" + std::to_string(expected) + " -> " +
                                     std::to_string(run.pid) + ")",
                                 K::CleanupIncomplete));
  }
  return {};
}

// After any failure once the command exists: SIGTERM, a grace period, SIGKILL, reaping. Returns the
// failure with whatever the cleanup could not do appended.
BoundedCommandError clean_up(Leader& run, StdinFeed& stdin_feed, Failure failure) {
  stdin_feed.close();  // a command blocked on its input sees the end of it
  std::vector<Failure> problems;
  const std::string group = std::to_string(run.pid);

  auto term = detail::signal_group(run.pid, SIGTERM);
  if (!term) problems.push_back(term.error());
  if (term && *term) mark(&SpawnReadiness::term_sent, run.readiness);

  Settled state = settle(run, run.plan.kill_deadline, problems);
  if (state != Settled::Empty) {
    auto kill = detail::signal_group(run.pid, SIGKILL);
    if (!kill) problems.push_back(kill.error());
    if (kill && *kill) mark(&SpawnReadiness::kill_sent, run.readiness);
    state = settle(run, run.plan.hard_deadline, problems);
    if (state != Settled::Empty) {
      problems.push_back(plain("process group " + group + " remained after SIGKILL", K::CleanupIncomplete));
    }
  }
  if (state == Settled::Empty) {
    if (auto reaped = reap_leader(run); !reaped) {
      problems.push_back(
          plain("reap leader " + group + ": process-group cleanup: ", K::CleanupIncomplete).add(reaped.error()));
    } else if (auto recorded = record_reap(run); !recorded) {
      problems.push_back(recorded.error());
    }
  }
  if (!problems.empty()) {
    // Whatever the cleanup could not do outweighs the failure that started it.
    failure.kind = K::CleanupIncomplete;
    failure.add("; ").add(run.label).add(" cleanup: ");
    for (std::size_t i = 0; i < problems.size(); ++i) {
      if (i > 0) failure.add("; ");
      failure.add(problems[i]);
    }
  }
  return make_error(run.label, std::move(failure));
}

// Reads one capture whole, bounded by size and by the hard deadline.
std::expected<std::string, Failure> read_capture(const Leader& run, int fd,
                                                 std::string_view stream) {
  const std::string s(stream);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(labelled(run.label, s + " metadata: " + base::os_error_text(errno), K::Io));
  }
  if (st.st_size > static_cast<off_t>(kOutputLimit)) {
    return std::unexpected(labelled(run.label,
                                    s + " output limit exceeded (" + std::to_string(st.st_size) + " > " +
                                        std::to_string(kOutputLimit) + ")",
                                    K::OutputLimitExceeded));
  }
  if (Clock::now() >= run.plan.hard_deadline) {
    return std::unexpected(labelled(run.label, s + " capture exceeded the one hard deadline", K::DeadlineExceeded));
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return std::unexpected(labelled(run.label, s + " seek: " + base::os_error_text(errno), K::Io));
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  for (;;) {
    if (Clock::now() >= run.plan.hard_deadline) {
      return std::unexpected(labelled(run.label, s + " read exceeded the one hard deadline", K::DeadlineExceeded));
    }
    const std::size_t have = data.size();
    data.resize(have + kReadChunk);
    const ssize_t n = ::read(fd, data.data() + have, kReadChunk);
    if (n < 0) {
      data.resize(have);
      if (errno == EINTR) continue;
      return std::unexpected(labelled(run.label, s + " read: " + base::os_error_text(errno), K::Io));
    }
    data.resize(have + static_cast<std::size_t>(n));
    if (n == 0) return data;
    if (data.size() > kOutputLimit) {
      return std::unexpected(labelled(run.label, s + " output limit exceeded", K::OutputLimitExceeded));
    }
  }
}

BoundedResult<CommandOutput> finish(const Leader& run, int out_fd, int err_fd) {
  auto status = reap_leader(run);
  if (!status) return std::unexpected(make_error(run.label, labelled(run.label, status.error())));
  if (auto recorded = record_reap(run); !recorded) {
    return std::unexpected(make_error(run.label, labelled(run.label, recorded.error())));
  }
  auto out = read_capture(run, out_fd, "stdout");
  if (!out) return std::unexpected(make_error(run.label, std::move(out.error())));
  auto err = read_capture(run, err_fd, "stderr");
  if (!err) return std::unexpected(make_error(run.label, std::move(err.error())));
  return CommandOutput{static_cast<std::int32_t>(*status), std::move(*out), std::move(*err)};
}

// A descriptor the child receives must not be 0, 1 or 2 in the installer, or placing one of them
// could overwrite another before it is placed.
std::expected<void, int> lift_above_stdio(UniqueFd& fd) {
  if (fd.get() >= 3) return {};
  UniqueFd lifted(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!lifted) return std::unexpected(errno);
  fd = std::move(lifted);
  return {};
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

BoundedResult<CommandOutput> run_unlogged(std::string_view label, const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::optional<std::string_view> payload,
                                          Clock::time_point start, Clock::time_point hard,
                                          std::chrono::milliseconds reported,
                                          SpawnReadiness* readiness) {
  const sys::TraceScope trace("host_command");
  auto fail = [&](Failure f) { return std::unexpected(make_error(label, std::move(f))); };
  const auto plan = DeadlinePlan::compute(start, hard);
  if (!plan) return fail(plain("hard deadline is not after start", K::DeadlineExceeded));
  // A relative name would be resolved against whatever directory the installer runs in, and a NUL
  // would silently cut a name or an argument short: either runs something other than was asked.
  if (program.empty() || program.front() != '/') {
    Failure f = labelled(label, "spawn refused a program path that is not absolute: ", K::Setup);
    return fail(std::move(f.add(program)));
  }
  if (has_nul(program) || std::any_of(args.begin(), args.end(), has_nul)) {
    return fail(labelled(label, "spawn refused an argument that contains a NUL byte", K::Setup));
  }

  auto out = sys::anonymous_file("stdout");
  if (!out) return fail(labelled(label, "stdout capture: " + base::os_error_text(out.error()), K::Setup));
  auto err = sys::anonymous_file("stderr");
  if (!err) return fail(labelled(label, "stderr capture: " + base::os_error_text(err.error()), K::Setup));
  UniqueFd child_in;
  UniqueFd feed_end;
  if (payload) {
    auto ends = detail::cloexec_pipe();
    if (!ends) return fail(labelled(label, base::os_error_text(ends.error()), K::Io));
    child_in = std::move(ends->first);
    feed_end = std::move(ends->second);
  } else {
    child_in.reset(::open(_PATH_DEVNULL, O_RDONLY | O_CLOEXEC));
    if (!child_in) return fail(labelled(label, base::os_error_text(errno), K::Io));
  }
  for (UniqueFd* fd : {&*out, &*err, &child_in}) {
    if (auto lifted = lift_above_stdio(*fd); !lifted) {
      return fail(labelled(label, base::os_error_text(lifted.error()), K::Io));
    }
  }
  if (Clock::now() >= plan->wait_deadline) {
    return fail(labelled(label, "hard deadline expired during capture setup before spawn", K::DeadlineExceeded));
  }
  auto pid = detail::spawn_child(program, args, {child_in.get(), out->get(), err->get()});
  if (!pid) return fail(labelled(label, base::os_error_text(pid.error()), K::Io));
  // Only the child may hold the read end: a copy here would hide the child closing it.
  child_in.reset();

  Leader run{label, *pid, *plan, readiness, {}};
  if (auto exit_fd = sys::process_exit_descriptor(*pid)) run.exit_fd = std::move(*exit_fd);
  StdinFeed stdin_feed;
  if (payload) stdin_feed = StdinFeed(std::move(feed_end), *payload);

  if (readiness != nullptr) {
    pid_t expected = 0;
    if (!readiness->leader_pid.compare_exchange_strong(expected, run.pid)) {
      return std::unexpected(clean_up(
          run, stdin_feed,
          labelled(label,
                   "spawn readiness was reused across process generations (" + std::to_string(expected) + " -> " +
                       std::to_string(run.pid) + ")",
                   K::Setup)));
    }
  }
  if (payload) {
    if (auto nonblocking = stdin_feed.make_nonblocking(); !nonblocking) {
      return std::unexpected(clean_up(
          run, stdin_feed,
          labelled(label, "stdin nonblocking mode: " + base::os_error_text(nonblocking.error()), K::Io)));
    }
  }
  if (auto waited = wait_for_completion(run, stdin_feed, reported); !waited) {
    return std::unexpected(clean_up(run, stdin_feed, std::move(waited.error())));
  }
  return finish(run, out->get(), err->get());
}

// Every host command leaves one record in the run's log: its step, the program and its first
// argument, how it ended, how long it took, and the start of what it said on standard error.
BoundedResult<CommandOutput> run_bounded(std::string_view label, const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::optional<std::string_view> payload, Clock::time_point start,
                                         Clock::time_point hard, std::chrono::milliseconds reported,
                                         SpawnReadiness* readiness) {
  auto result = run_unlogged(label, program, args, payload, start, hard, reported, readiness);
  if (!sys::run_log_active()) return result;
  constexpr std::size_t kExcerpt = 512;
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args.front());
  if (!result) {
    sys::run_log("host_command", {{"step", label}, {"program", program}, {"argument", first},
                                  {"error", result.error().message}},
                 {{"ms", ms}});
  } else {
    const std::string_view err = std::string_view(result->stderr_bytes).substr(0, kExcerpt);
    const auto code = result->exit_code();
    sys::run_log("host_command", {{"step", label}, {"program", program}, {"argument", first}, {"stderr", err}},
                 {{"exit", code ? *code : -1}, {"wait_status", result->status}, {"ms", ms}});
  }
  return result;
}

}  // namespace

BoundedResult<CommandOutput> run_with_timeout(std::string_view label, const std::string& program,
                                              const std::vector<std::string>& args,
                                              std::optional<std::string_view> stdin_payload,
                                              std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  // A timeout of zero or less leaves no time after start; the plan refuses it.
  const auto hard = checked_deadline(start, std::max(timeout, std::chrono::milliseconds::zero()));
  if (!hard) return std::unexpected(make_error(label, plain("timeout overflow", K::Io)));
  return run_bounded(label, program, args, stdin_payload, start, *hard, timeout, nullptr);
}

BoundedResult<CommandOutput> run_until(std::string_view label, const std::string& program,
                                       const std::vector<std::string>& args,
                                       Clock::time_point hard_deadline,
                                       SpawnReadiness* readiness) {
  const auto start = Clock::now();
  if (hard_deadline <= start) {
    return std::unexpected(make_error(label, plain("hard deadline expired", K::DeadlineExceeded)));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hard_deadline - start);
  return run_bounded(label, program, args, std::nullopt, start, hard_deadline, left, readiness);
}

}  // namespace halcyra::os::process
