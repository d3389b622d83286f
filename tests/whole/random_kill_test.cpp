// The test program killed with SIGKILL from outside at a random moment of a fresh install or an
// upgrade, then the same package run again: the host must end fully at the new release, or - killed
// inside the service takeover or the Desktop launch, which a new transaction must redo - the run
// refuses with its documented error after an exact rollback, and the package run once more installs
// the new release. The kill must leave no process behind (a host command the run had started ends on
// its own; nothing lingers in an orphaned process group).
//
// Size: HALCYRA_WHOLE_KILLS runs (default 2, 200 with HALCYRA_WHOLE_SOAK=1), moments drawn from
// HALCYRA_WHOLE_SEED, which is printed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "whole/whole_host.hpp"

namespace halcyra::testing::whole {
namespace {

struct KillFlow {
  const char* name;
  bool upgrade;  // the old release is installed first
  std::vector<std::pair<std::string, HostState>> before;  // "exactly as before", judged
  HostState after;                                         // at the new release, judged
  std::chrono::milliseconds span{0};  // how long a whole run took once: kills fall within it
};

// What the next run of the same package may refuse with after a kill: an interrupted takeover or
// launch is rolled back, never retried forward by the same transaction.
constexpr std::string_view kRefusals[] = {
    "incomplete service takeover requires rollback reconciliation",
    "Desktop launch attempt was durably NotStarted; forward retry requires a new transaction",
    "Desktop launch has exact prepared-job cleanup authority but no exact process-generation receipt; "
    "forward advance is forbidden",
};

bool documented_refusal(const std::string& err) {
  return std::any_of(std::begin(kRefusals), std::end(kRefusals),
                     [&](std::string_view r) { return err.find(r) != std::string::npos; });
}

void prepare(SimulatedHost& host, const ReleaseFixture& old_release, bool upgrade) {
  host.scenario("launchd-throttle-seconds", "0");
  if (upgrade) {
    const HostRun r = host.run_installer(package_run(old_release.manifest_path()), {}, 300);
    ASSERT_EQ(r.status, 0) << r.err;
  }
}

TEST(RandomKill, KilledAtARandomMomentThenRunAgainEndsAtTheNewReleaseOrAsBefore) {
  HALCYRA_REQUIRE_ROOT();
  const int kills = env_int("HALCYRA_WHOLE_KILLS", soak() ? 200 : 2);
  const auto seed = static_cast<std::uint64_t>(env_int(
      "HALCYRA_WHOLE_SEED", static_cast<int>(std::chrono::system_clock::now().time_since_epoch().count() & 0x7fffffff)));
  std::cout << "[ whole    ] HALCYRA_WHOLE_SEED=" << seed << " HALCYRA_WHOLE_KILLS=" << kills << "\n";
  std::mt19937_64 rng(seed);
  ReleaseFixture old_release(ReleaseOptions{.version = "1.2.2"});
  ReleaseFixture current(ReleaseOptions{.version = "1.2.3"});
  const std::vector<std::string> run = package_run(current.manifest_path());

  std::vector<KillFlow> flows = {{"fresh_install", false, {}, {}, {}}, {"upgrade", true, {}, {}, {}}};
  for (KillFlow& f : flows) {
    SimulatedHost host;
    prepare(host, old_release, f.upgrade);
    ASSERT_FALSE(HasFatalFailure());
    const HostState before = state_of(host);
    for (const auto& [name, state] : as_before_states(before)) f.before.emplace_back(name, judged(state));
    const auto start = std::chrono::steady_clock::now();
    const HostRun whole = host.run_installer(run, {}, 300);
    f.span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(whole.status, 0) << whole.err;
    f.after = judged(state_of(host));
  }

  int killed = 0;
  int during_commands = 0;
  int refused = 0;
  for (int i = 0; i < kills; ++i) {
    const KillFlow& f = flows[static_cast<std::size_t>(i) % flows.size()];
    // Within the first nine tenths of a whole run, so that a kill lands before the run ends.
    const auto delay = std::chrono::milliseconds(rng() % static_cast<std::uint64_t>(f.span.count() * 9 / 10 + 1));
    SCOPED_TRACE(std::string("kill ") + std::to_string(i) + " of " + f.name + " after " +
                 std::to_string(delay.count()) + " ms");
    SimulatedHost host;
    prepare(host, old_release, f.upgrade);
    ASSERT_FALSE(HasFatalFailure());
    const pid_t pid = start_installer(host, run);
    std::this_thread::sleep_for(delay);
    // The host commands in flight at the kill, each in a process group of its own: orphaned by the
    // kill, every one must still end (the settle below waits for them and fails on any left).
    std::vector<std::string> in_flight = strays(host);
    std::erase_if(in_flight, [&](const std::string& p) { return p.starts_with(std::to_string(pid) + " "); });
    ::kill(pid, SIGKILL);  // the run alone, as the system kills a process: its commands are not signalled
    const HostRun ended = wait_installer(pid);
    if (ended.status == -1) ++killed;
    if (ended.status == -1 && !in_flight.empty()) ++during_commands;
    EXPECT_EQ(settle(host), std::vector<std::string>{}) << "processes outlived the killed run";
    HostRun next = host.run_installer(run, {}, 300);
    EXPECT_EQ(settle(host), std::vector<std::string>{}) << "processes outlived the next run";
    if (next.status != 0) {
      ++refused;
      EXPECT_TRUE(documented_refusal(next.err)) << "next run status " << next.status << ": " << next.err;
      std::string report;
      EXPECT_TRUE(matches_one(judged(state_of(host)), f.before, report))
          << "after the refusal\n" << next.err << "\n" << report;
      next = host.run_installer(run, {}, 300);  // what the operator does next: the package again
      EXPECT_EQ(next.status, 0) << "the package run after the refusal: " << next.err;
      EXPECT_EQ(settle(host), std::vector<std::string>{}) << "processes outlived the run after the refusal";
    }
    EXPECT_EQ(run_log_faults(host), std::vector<std::string>{});
    const HostState state = judged(state_of(host));
    EXPECT_EQ(state, f.after) << "compared with the new release:\n" << difference(f.after, state);
  }
  std::cout << "[ whole    ] " << killed << " of " << kills << " runs were killed before they ended, "
            << during_commands << " of them during a host command; the next run refused " << refused
            << " time(s) with a documented error and rolled back\n";
  // Runs that ended before their kill test nothing: most kills must land inside the run.
  EXPECT_GT(killed, 0);
  EXPECT_GE(2 * killed, kills) << killed << " of " << kills << " runs were killed";
}

}  // namespace
}  // namespace halcyra::testing::whole
