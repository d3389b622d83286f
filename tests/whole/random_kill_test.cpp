// The test program killed with SIGKILL from outside at a random moment of a fresh install or an
// upgrade, then the same package run again: the host must end fully at the new release or exactly as
// before, and the kill must leave no process behind (a host command the run had started ends on its
// own; nothing lingers in an orphaned process group).
//
// Size: HALCYRA_WHOLE_KILLS runs (default 2, 200 with HALCYRA_WHOLE_SOAK=1), moments drawn from
// HALCYRA_WHOLE_SEED, which is printed.
#include <gtest/gtest.h>
#include <signal.h>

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
  std::vector<std::pair<std::string, HostState>> allowed;
  std::chrono::milliseconds span{0};  // how long a whole run took once: kills fall within it
};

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

  std::vector<KillFlow> flows = {{"fresh_install", false, {}, {}}, {"upgrade", true, {}, {}}};
  for (KillFlow& f : flows) {
    SimulatedHost host;
    prepare(host, old_release, f.upgrade);
    ASSERT_FALSE(HasFatalFailure());
    f.allowed.emplace_back("as before", state_of(host));
    const auto start = std::chrono::steady_clock::now();
    const HostRun whole = host.run_installer(run, {}, 300);
    f.span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(whole.status, 0) << whole.err;
    f.allowed.emplace_back("at the new release", state_of(host));
  }

  int killed = 0;
  int during_commands = 0;
  for (int i = 0; i < kills; ++i) {
    const KillFlow& f = flows[static_cast<std::size_t>(i) % flows.size()];
    const auto delay = std::chrono::milliseconds(rng() % static_cast<std::uint64_t>(f.span.count() + 1));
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
    const HostRun next = host.run_installer(run, {}, 300);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(settle(host), std::vector<std::string>{}) << "processes outlived the next run";
    const HostState state = state_of(host);
    std::string report;
    bool matched = false;
    for (const auto& [name, expected] : f.allowed) {
      if (state == expected) matched = true;
      else report += "compared with " + name + ":\n" + difference(expected, state);
    }
    EXPECT_TRUE(matched) << report;
  }
  std::cout << "[ whole    ] " << killed << " of " << kills << " runs were killed before they ended, "
            << during_commands << " of them during a host command\n";
}

}  // namespace
}  // namespace halcyra::testing::whole
