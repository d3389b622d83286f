// Two accounts, one /Applications: the Desktop is the Mac's while transactions are per account. A
// run for alice is killed (at a host step, as a power cut or a forced logout would), bob logs in at
// the console and his run goes on, then alice comes back. Whatever the order, every account's
// transaction ends finished or undone, and /Applications/Halcyra.app is never left to a rollback
// whose backup no longer describes it.
#include <gtest/gtest.h>

#include <filesystem>

#include "whole/whole_host.hpp"

namespace halcyra::testing::whole {
namespace {

const HostUser kBob{"bob", 5502, 5020, {}};

// A host-step hook that kills the installer's test program (the nearest ancestor of the stand-in
// that is that program), as a power cut at that step would end it.
nlohmann::json kill_the_run() {
  const std::string script =
      "p=$PPID; while [ \"$p\" -gt 1 ]; do "
      "case \"$(readlink /proc/$p/exe)\" in *halcyra-testhost-core) kill -KILL \"$p\"; exit 0;; esac; "
      "p=$(awk '{print $4}' /proc/$p/stat); done; exit 1";
  return {{"run", {"/bin/sh", "-c", script}}, {"once", true}};
}

// A run with HOME of the account at the console.
HostRun run_for(const SimulatedHost& host, const std::string& user, const std::vector<std::string>& args) {
  return host.run_installer(args, {"HOME=" + host.home(user)}, 300);
}

// The release's Desktop in /Applications and the release's agentd in the account's home.
void expect_installed(const SimulatedHost& host, const ReleaseFixture& release, const std::string& user) {
  const std::string agentd = host.home(user) + "/.local/bin/halcyra-agentd";
  EXPECT_TRUE(std::filesystem::exists(agentd) && read_file(agentd) == read_file(release.agentd_path())) << user;
  EXPECT_TRUE(std::filesystem::exists(host.home(user) + "/.halcyra/installed-via-halcyra.json")) << user;
}

struct Order {
  const char* what;
  const char* cut_at;        // the host step at which alice's run is killed
  bool desktop_changed;      // alice's cut transaction had changed the Desktop by then
};

// Cut while the Desktop archive is unpacked, its change begun and nothing yet at
// /Applications/Halcyra.app that anyone owns: bob's run, which nothing else would stop from
// publishing there, must refuse before changing anything. Cut at the agent's signature check,
// before any Desktop change: bob's run goes on, and alice's run later undoes only her own changes.
const Order kOrders[] = {
    {"alice cut in the Desktop change", "ditto-x", true},
    {"alice cut before the Desktop change", "codesign-verify", false},
};

void PrintTo(const Order& o, std::ostream* os) { *os << o.what; }

class TwoAccounts : public ::testing::TestWithParam<Order> {};

// The owner of the Desktop in place is judged after the run finished or undid its own transaction and
// before it changes anything: earlier, alice's cut transaction would be stranded by the refusal; later,
// bob's bundle would already be backed up to be restored as alice's.
TEST_P(TwoAccounts, EveryAccountsTransactionEndsAndTheDesktopIsNeverStranded) {
  HALCYRA_REQUIRE_ROOT();
  const Order& order = GetParam();
  ReleaseFixture release;
  SimulatedHost host;
  host.scenario("launchd-throttle-seconds", "0");
  host.add_user(kBob);
  const std::vector<std::string> install = package_run(release.manifest_path());

  host.scenario(order.cut_at, kill_the_run().dump());
  const HostRun cut = run_for(host, "alice", install);
  ASSERT_NE(cut.status, 0) << "the run was not cut: " << cut.err;
  host.clear_scenario(order.cut_at);
  EXPECT_EQ(settle(host), std::vector<std::string>{});

  // Bob at the console.
  host.set_console(kBob);
  const HostState before_bob = judged(state_of(host));
  const HostRun bob = run_for(host, "bob", install);
  if (order.desktop_changed) {
    EXPECT_EQ(bob.status, 1) << bob.err;
    EXPECT_NE(bob.err.find("transaction_other_account_desktop: another account (uid 5501) has an unfinished "
                           "installer transaction"),
              std::string::npos)
        << bob.err;
    EXPECT_EQ(settle(host), std::vector<std::string>{});
    const HostState after_bob = judged(state_of(host));
    EXPECT_EQ(after_bob, before_bob) << difference(before_bob, after_bob);
  } else {
    EXPECT_EQ(bob.status, 0) << bob.err;
    expect_installed(host, release, "bob");
  }

  // Alice back at the console. Her run first finishes or undoes her own cut transaction. The Desktop
  // belongs to the account that installed it: after bob's install her run then ends with the
  // ownership refusal, which changes nothing.
  host.set_console(SimulatedHost::default_console_user());
  const HostRun alice = run_for(host, "alice", install);
  if (order.desktop_changed) {
    EXPECT_EQ(alice.status, 0) << alice.err;
    expect_installed(host, release, "alice");
  } else {
    EXPECT_EQ(alice.status, 1) << alice.err;
    EXPECT_NE(alice.err.find("desktop_ownership: " + host.path("/Applications/Halcyra.app") +
                             " owner is 5502:5020, expected 5501:5020"),
              std::string::npos)
        << alice.err;
    // Her cut transaction was undone: the agentd it had swapped in is gone again.
    EXPECT_FALSE(std::filesystem::exists(host.home("alice") + "/.local/bin/halcyra-agentd"));
  }

  // Bob again: nothing of alice's transaction blocks him any more; after alice's install the
  // Desktop is hers, which he is told.
  host.set_console(kBob);
  const HostRun bob_again = run_for(host, "bob", install);
  if (order.desktop_changed) {
    EXPECT_EQ(bob_again.status, 1) << bob_again.err;
    EXPECT_NE(bob_again.err.find("owner is 5501:5020, expected 5502:5020"), std::string::npos) << bob_again.err;
  } else {
    EXPECT_EQ(bob_again.status, 0) << bob_again.err;
    expect_installed(host, release, "bob");
  }
  EXPECT_EQ(settle(host), std::vector<std::string>{});
  // No transaction of either account is left behind.
  for (const char* uid : {"5501", "5502"}) {
    const std::string root = host.path("/private/var/tmp/halcyra-installer-transactions/") + uid;
    if (!std::filesystem::exists(root)) continue;
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      ADD_FAILURE() << "left behind: " << e.path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ConsoleSwitch, TwoAccounts, ::testing::ValuesIn(kOrders),
                         [](const ::testing::TestParamInfo<Order>& p) {
                           return std::string(p.param.desktop_changed ? "CutInDesktopChange"
                                                                      : "CutBeforeDesktopChange");
                         });

}  // namespace
}  // namespace halcyra::testing::whole
