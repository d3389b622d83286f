/*
 * Runs small real programs such as /bin/echo and /bin/sleep through run_host_command and checks
 * the output, the error kind and the exact message. With no transition deadline, the command's own
 * timeout ends the run and is the figure quoted. With an armed one, whichever limit comes first
 * ends the run, but the quoted figure is the transition's budget. The final case exercises the
 * helpers that compute these deadlines, including durations too large to represent.
 */
#include "os/process/host_command.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

namespace halcyra::os::process {
namespace {

using namespace std::chrono_literals;
using errors::ErrorKind;

// With WNOHANG, waitpid returns 0 while a child still runs and a pid when it collects one that has
// exited. Only -1 with ECHILD means that neither a running child nor a zombie is left.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(HostCommand, WithoutTransitionDeadlineUsesTheCommandsOwnTimeout) {
  auto ok = run_host_command(std::nullopt, "service_probe", "/bin/echo", {"hi"}, 10s);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->stdout_bytes, "hi\n");

  auto slow = run_host_command(std::nullopt, "service_probe", "/bin/sleep", {"30"}, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), ErrorKind::HostStepTimeout);
  EXPECT_EQ(slow.error().message(), "macOS package command timed out during service_probe after 300ms");
}

TEST(HostCommand, ArmedTransitionDeadlineBoundsTheCommandAndItsBudgetIsReported) {
  // Both rounds stop after about 300 ms, yet expect 120000ms and 1800000ms in the message, which
  // shows that the figure comes from the budget and not from the elapsed time.
  for (auto budget : {120'000ms, 1'800'000ms}) {
    // The command's own 60 s would allow it; the transition deadline ends it.
    const std::optional<TransitionDeadline> armed{{Clock::now() + 300ms, budget}};
    auto r = run_host_command(armed, "service_bootout", "/bin/sleep", {"30"}, 60s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::HostStepTimeout);
    EXPECT_EQ(r.error().message(), "macOS package command timed out during service_bootout after " +
                                       std::to_string(budget.count()) + "ms");
  }
  // The command's own timeout, when it is the earlier, still ends it; the budget is reported.
  const std::optional<TransitionDeadline> far{{Clock::now() + 1h, 120'000ms}};
  auto own = run_host_command(far, "service_probe", "/bin/sleep", {"30"}, 300ms);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "macOS package command timed out during service_probe after 120000ms");

  // The deadline has passed before the call, so even /bin/true, which would finish well inside 2
  // s, must be reported as a timeout.
  const std::optional<TransitionDeadline> passed{{Clock::now() - 1ms, 120'000ms}};
  auto late = run_host_command(passed, "service_probe", "/bin/true", {}, 2s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "macOS package command timed out during service_probe after 120000ms");
  EXPECT_TRUE(no_children());
}

TEST(HostCommand, OtherFailuresCarryTheRunnerDisplay) {
  auto r = run_host_command(std::nullopt, "agentd_codesign", "/nonexistent/codesign", {}, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::HostStep);
  EXPECT_EQ(r.error().step(), "agentd_codesign");
  EXPECT_EQ(r.error().message(),
            "macOS package executor failed during agentd_codesign: agentd_codesign [Io]: "
            "agentd_codesign: No such file or directory (os error 2)");
}

TEST(HostCommand, LabelWordsNeverChangeTheKindOfAFailure) {
  // "reap" and "spawn" in a caller's label must not turn a timeout into a cleanup or setup
  // failure.
  for (const char* label : {"predecessor_reap_probe", "desktop_spawn_check"}) {
    auto r = run_host_command(std::nullopt, label, "/bin/sleep", {"30"}, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::HostStepTimeout) << r.error().message();
  }
}

TEST(HostCommand, DeadlinesThatCannotBeRepresentedAreOverflowErrors) {
  const auto overflow = InstallerError::host_step("transition_deadline", "deadline overflow");
  EXPECT_EQ(arm_transition_deadline(std::chrono::milliseconds::max()).error(), overflow);
  EXPECT_EQ(deadline_within(std::nullopt, std::chrono::milliseconds::max()).error(), overflow);

  auto armed = arm_transition_deadline(120s);
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->budget, 120'000ms);
  // The one-second margin below 120 s absorbs the time spent between arming and this check.
  EXPECT_GT(armed->deadline, Clock::now() + 119s);
  auto within = deadline_within(*armed, 6s);
  ASSERT_TRUE(within);
  EXPECT_LT(*within, armed->deadline);
  // Here the transition has 1 s left, less than the 6 s asked for, so the result must equal its
  // deadline exactly.
  const std::optional<TransitionDeadline> soon{{Clock::now() + 1s, 120'000ms}};
  EXPECT_EQ(deadline_within(soon, 6s).value(), soon->deadline);
}

}  // namespace
}  // namespace halcyra::os::process
