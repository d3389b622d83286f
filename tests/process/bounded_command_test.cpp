#include "os/process/bounded_command.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "os/process/failure.hpp"
#include "os/sys/syscalls.hpp"
#include "os/sys/unique_fd.hpp"
#include "support/test_support.hpp"

namespace halcyra::os::process {
namespace {

using namespace std::chrono_literals;
using halcyra::testing::read_file;
using halcyra::testing::TempDir;
using K = BoundedCommandErrorKind;

const std::string kSh = "/bin/sh";

BoundedResult<CommandOutput> sh(const std::string& script, std::chrono::milliseconds timeout = 10s,
                                std::optional<std::string_view> payload = std::nullopt) {
  return run_with_timeout("probe", kSh, {"-c", script}, payload, timeout);
}

// True while some process of group pgrp is alive (zombies waiting for their reaper do not count).
bool group_alive(pid_t pgrp) {
  auto pids = sys::pids_in_group(pgrp);
  EXPECT_TRUE(pids) << pids.error();
  for (pid_t pid : pids.value_or(std::vector<pid_t>{})) {
    auto state = sys::process_group_state(pid);
    if (state && state->pgrp == pgrp && !state->zombie) return true;
  }
  return false;
}

// No child of the test process exists, running or unreaped.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

int open_descriptor_count() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n - 1;  // the listing's own descriptor
}

TEST(DeadlinePlan, MarginIsAThirdOfTheSpanCappedAt250ms) {
  const Clock::time_point s{};
  struct Case {
    Clock::duration span, wait, kill;
  };
  for (const Case& c : {Case{2s, 1500ms, 1750ms}, Case{300ms, 100ms, 200ms},
                        Case{750ms, 250ms, 500ms}, Case{3ns, 1ns, 2ns}}) {
    auto plan = DeadlinePlan::compute(s, s + c.span);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->wait_deadline - s, c.wait);
    EXPECT_EQ(plan->kill_deadline - s, c.kill);
    EXPECT_EQ(plan->hard_deadline - s, c.span);
  }
  EXPECT_FALSE(DeadlinePlan::compute(s + 1s, s + 1s));
  EXPECT_FALSE(DeadlinePlan::compute(s + 1s, s));
}

TEST(BoundedCommandError, AJoinedFailureKeepsTheWeightierKind) {
  using detail::labelled;
  using detail::plain;
  // A cleanup that could not finish outweighs the failure that started it, and so on down.
  const K weightiest_first[] = {K::CleanupIncomplete, K::DeadlineExceeded, K::OutputLimitExceeded,
                                K::UnknownOutcome,    K::Setup,            K::Io};
  for (std::size_t i = 0; i < std::size(weightiest_first); ++i) {
    for (std::size_t j = 0; j < std::size(weightiest_first); ++j) {
      detail::Failure f = labelled("x", "first", weightiest_first[i]);
      f.add("; x cleanup: ").add(plain("second", weightiest_first[j]));
      EXPECT_EQ(f.kind, weightiest_first[std::min(i, j)]) << i << " " << j;
      EXPECT_EQ(f.text, "x: first; x cleanup: second");
    }
  }
  // No wording decides a kind: not a caller's label, not an operating system's error text.
  EXPECT_EQ(labelled("cleanup: reap spawn", "Connection timed out (os error 110)", K::Io).kind, K::Io);
  EXPECT_EQ(labelled("desktop_reap_probe", plain("timed out after 5 ms", K::DeadlineExceeded)).kind,
            K::DeadlineExceeded);
  BoundedCommandError e{"service_probe", "service_probe: timed out after 2000 ms",
                        K::DeadlineExceeded};
  EXPECT_EQ(e.display(), "service_probe [DeadlineExceeded]: service_probe: timed out after 2000 ms");
}

TEST(Runner, CapturesBothStreamsAndTheRawStatus) {
  auto out = sh("printf 'out\\n'; printf 'err' >&2; exit 3");
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->exit_code(), 3);
  EXPECT_FALSE(out->succeeded());
  EXPECT_EQ(out->stdout_bytes, "out\n");
  EXPECT_EQ(out->stderr_bytes, "err");

  auto killed = sh("kill -9 $$");
  ASSERT_TRUE(killed) << killed.error().display();
  EXPECT_TRUE(WIFSIGNALED(killed->status));
  EXPECT_EQ(killed->exit_code(), std::nullopt);
  EXPECT_TRUE(no_children());
}

TEST(Runner, ChildGetsExactlyTwoVariablesAndNoStrayDescriptor) {
  ::setenv("HALCYRA_LEAK_PROBE", "1", 1);
  auto env = run_with_timeout("env", "/usr/bin/env", {}, std::nullopt, 10s);
  ::unsetenv("HALCYRA_LEAK_PROBE");
  ASSERT_TRUE(env) << env.error().display();
  EXPECT_EQ(env->stdout_bytes, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\n");

  // A descriptor some library opened without close-on-exec must not reach a host command.
  sys::UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  auto fds = sh("cd /proc/self/fd && echo *");
  ASSERT_TRUE(fds) << fds.error().display();
  EXPECT_EQ(fds->stdout_bytes.find(" " + std::to_string(stray.get()) + " "), std::string::npos)
      << fds->stdout_bytes;
  EXPECT_EQ(fds->stdout_bytes.rfind("0 1 ", 0), 0u) << fds->stdout_bytes;
}

struct RefusedCase {
  std::string program;
  std::vector<std::string> args;
  std::string message;
  K kind;
};

class RefusedProgram : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedProgram, FailsWithoutSideEffects) {
  const auto& c = GetParam();
  const int before = open_descriptor_count();
  auto r = run_with_timeout("probe", c.program, c.args, std::nullopt, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, c.message);
  EXPECT_EQ(r.error().kind, c.kind);
  EXPECT_EQ(r.error().label, "probe");
  EXPECT_EQ(open_descriptor_count(), before);
  EXPECT_TRUE(no_children());
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RefusedProgram,
    ::testing::Values(
        RefusedCase{"bin/true", {}, "probe: spawn refused a program path that is not absolute: bin/true",
                    K::Setup},
        RefusedCase{"", {}, "probe: spawn refused a program path that is not absolute: ", K::Setup},
        RefusedCase{"/nonexistent/halcyra-probe", {}, "probe: No such file or directory (os error 2)",
                    K::Io},
        RefusedCase{"/bin/echo", {std::string("a\0b", 3)},
                    "probe: spawn refused an argument that contains a NUL byte", K::Setup}));

struct OutputCase {
  std::string stream;
  std::size_t size;
  std::string message;  // empty: the bytes come back whole
};

class OutputLimit : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputLimit, IsCheckedPerStreamBeforeReading) {
  const auto& c = GetParam();
  const std::string redirect = c.stream == "stderr" ? " >&2" : "";
  auto r = sh("head -c " + std::to_string(c.size) + " /dev/zero" + redirect);
  if (c.message.empty()) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ((c.stream == "stderr" ? r->stderr_bytes : r->stdout_bytes), std::string(c.size, '\0'));
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, c.message);
  EXPECT_EQ(r.error().kind, K::OutputLimitExceeded);
  EXPECT_TRUE(no_children());
}

INSTANTIATE_TEST_SUITE_P(
    Runner, OutputLimit,
    ::testing::Values(
        OutputCase{"stdout", 2'097'152, "probe: stdout output limit exceeded (2097152 > 1048576)"},
        OutputCase{"stderr", 1'048'577, "probe: stderr output limit exceeded (1048577 > 1048576)"},
        OutputCase{"stdout", 1'048'576, ""}, OutputCase{"stderr", 200'000, ""}));

TEST(Runner, LeaderLeavingADescendantFailsAndTheDescendantIsKilled) {
  TempDir dir;
  const std::string pid_file = dir / "pid";
  auto r = sh("sleep 30 & echo $! > " + pid_file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "probe: leader exited while a descendant remained");
  EXPECT_EQ(r.error().kind, K::Io);
  const pid_t descendant = std::stoi(read_file(pid_file));
  auto state = sys::process_group_state(descendant);
  EXPECT_TRUE(!state || state->zombie) << "descendant " << descendant << " survived";
  if (state) {
    EXPECT_FALSE(group_alive(state->pgrp));
  }
  EXPECT_TRUE(no_children());
}

TEST(Runner, CommandIgnoringSigtermIsKilledAndTheRunEndsByTheHardDeadline) {
  SpawnReadiness readiness;
  const auto start = Clock::now();
  auto r = run_until("stubborn", kSh, {"-c", "trap '' TERM; while :; do sleep 0.05; done"},
                     start + 1s, &readiness);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::DeadlineExceeded);
  EXPECT_EQ(r.error().message.rfind("stubborn: timed out after ", 0), 0u) << r.error().message;
  // SIGTERM went first and was ignored, so SIGKILL had to follow after the grace period.
  EXPECT_TRUE(readiness.term_sent);
  EXPECT_TRUE(readiness.kill_sent);
  EXPECT_GE(elapsed, 750ms);
  EXPECT_LT(elapsed, 5s);
  const pid_t leader = readiness.leader_pid;
  EXPECT_GT(leader, 0);
  EXPECT_EQ(readiness.reaped_pid, leader);
  EXPECT_FALSE(group_alive(leader));
  EXPECT_TRUE(no_children());
}

TEST(Runner, TimeoutReportsTheRequestedTimeAndEndsAnObedientCommandWithSigterm) {
  auto r = run_with_timeout("slow", "/bin/sleep", {"30"}, std::nullopt, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "slow: timed out after 300 ms");
  EXPECT_EQ(r.error().kind, K::DeadlineExceeded);

  SpawnReadiness readiness;
  auto until = run_until("slow", "/bin/sleep", {"30"}, Clock::now() + 300ms, &readiness);
  ASSERT_FALSE(until);
  EXPECT_EQ(until.error().kind, K::DeadlineExceeded);
  EXPECT_TRUE(readiness.term_sent);
  EXPECT_FALSE(readiness.kill_sent);
  EXPECT_EQ(readiness.reaped_pid, readiness.leader_pid);
  EXPECT_TRUE(no_children());
}

struct StdinCase {
  std::string script;
  std::size_t payload_size;
  bool delivered;  // else: the leader exits before consuming it
};

class StdinPayload : public ::testing::TestWithParam<StdinCase> {};

TEST_P(StdinPayload, IsDeliveredWholeOrTheRunFails) {
  const auto& c = GetParam();
  std::string payload(c.payload_size, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + i / 7);
  auto r = sh(c.script, 10s, payload);
  if (c.delivered) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->stdout_bytes == payload) << r->stdout_bytes.size() << " of " << payload.size();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "probe: leader exited before consuming the complete stdin payload");
    EXPECT_EQ(r.error().kind, K::Io);
  }
  EXPECT_TRUE(no_children());
}

INSTANTIATE_TEST_SUITE_P(Runner, StdinPayload,
                         ::testing::Values(StdinCase{"exec cat", 300'000, true},
                                           StdinCase{"exec cat", 0, true},
                                           StdinCase{"exit 0", 1'000'000, false},
                                           StdinCase{"head -c 10 >/dev/null", 1'000'000, false}));

TEST(Runner, PastDeadlineOrEmptySpanSpawnsNothing) {
  SpawnReadiness readiness;
  for (auto deadline : {Clock::now() - 1s, Clock::now()}) {
    auto r = run_until("late", "/bin/true", {}, deadline, &readiness);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "hard deadline expired");
    EXPECT_EQ(r.error().kind, K::DeadlineExceeded);
  }
  // A deadline a few microseconds ahead passes while the captures are being made: either way the
  // run refuses to spawn.
  for (int i = 0; i < 20; ++i) {
    auto r = run_until("late", "/bin/true", {}, Clock::now() + 3us, &readiness);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message == "hard deadline expired" ||
                r.error().message == "late: hard deadline expired during capture setup before spawn")
        << r.error().message;
    EXPECT_EQ(r.error().kind, K::DeadlineExceeded);
  }
  EXPECT_EQ(readiness.leader_pid, 0);

  auto zero = run_with_timeout("zero", "/bin/true", {}, std::nullopt, 0ms);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "hard deadline is not after start");
  EXPECT_EQ(zero.error().kind, K::DeadlineExceeded);

  auto huge = run_with_timeout("huge", "/bin/true", {}, std::nullopt,
                               std::chrono::milliseconds::max());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "timeout overflow");
  EXPECT_TRUE(no_children());
}

TEST(Runner, SpawnReadinessRecordsOneGenerationAndRefusesReuse) {
  SpawnReadiness readiness;
  auto ok = run_until("gen", "/bin/true", {}, Clock::now() + 10s, &readiness);
  ASSERT_TRUE(ok) << ok.error().display();
  const pid_t leader = readiness.leader_pid;
  EXPECT_GT(leader, 0);
  EXPECT_EQ(readiness.reaped_pid, leader);
  EXPECT_FALSE(readiness.term_sent);
  EXPECT_FALSE(readiness.kill_sent);

  // Reused for a second run: the new command is still stopped and reaped, and the failure names
  // both generations.
  auto again = run_until("gen", "/bin/sleep", {"30"}, Clock::now() + 10s, &readiness);
  ASSERT_FALSE(again);
  const std::string& m = again.error().message;
  EXPECT_EQ(m.rfind("gen: spawn readiness was reused across process generations (" +
                        std::to_string(leader) + " -> ",
                    0),
            0u)
      << m;
  EXPECT_NE(m.find("; gen cleanup: spawn readiness reaped generation mismatch (" +
                   std::to_string(leader) + " != "),
            std::string::npos)
      << m;
  EXPECT_EQ(again.error().kind, K::CleanupIncomplete);
  EXPECT_TRUE(readiness.term_sent);
  EXPECT_TRUE(no_children());
}

// Where the system has no exit descriptor (macOS) the runner polls: with a backoff while waiting
// for completion, with scheduler yields between signals. Here pidfd_open is refused by a seccomp
// filter inside a death-test child, and the main paths must behave the same.
bool deny_exit_descriptors() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         !sys::process_exit_descriptor(::getpid());
}

int polling_paths() {
  int failures = 0;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "polling path failed: %s\n", what.c_str());
      ++failures;
    }
  };
  check(deny_exit_descriptors(), "exit descriptors still available");
  auto late = sh("sleep 0.2; echo done");
  check(late && late->stdout_bytes == "done\n", late ? late->stdout_bytes : late.error().message);
  const std::string payload(300'000, 'p');
  auto fed = sh("exec cat", 10s, payload);
  check(fed && fed->stdout_bytes == payload, fed ? "short echo" : fed.error().message);
  auto left = sh("sleep 30 &");
  check(!left && left.error().message == "probe: leader exited while a descendant remained",
        left ? "descendant not seen" : left.error().message);
  SpawnReadiness readiness;
  auto stubborn = run_until("stubborn", kSh, {"-c", "trap '' TERM; while :; do sleep 0.05; done"},
                            Clock::now() + 600ms, &readiness);
  check(!stubborn && stubborn.error().kind == K::DeadlineExceeded && readiness.kill_sent &&
            readiness.reaped_pid == readiness.leader_pid && !group_alive(readiness.leader_pid),
        stubborn ? "stubborn command succeeded" : stubborn.error().message);
  check(no_children(), "children left behind");
  return failures;
}

TEST(RunnerWithoutExitDescriptor, PollsToTheSameOutcomes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(polling_paths()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halcyra::os::process
