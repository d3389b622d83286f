// The launchd stand-in supervises real processes: jobs start as their domain's user with kernel
// pids, KeepAlive jobs come back when killed, bootout ends and forgets them, and the disabled state
// outlives the supervisor.
#include <signal.h>

#include <filesystem>

#include "e2e_support.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::testing::e2e {
namespace {

constexpr const char* kLabel = "ai.halcyra.agentd";

// The process sleeps far longer than a test should take, so when it ends, the cause is a kill, a
// bootout or the host's teardown and not the job itself.
JobPlist sleeper(bool keep_alive = false, bool run_at_load = true) {
  JobPlist job;
  job.label = kLabel;
  job.arguments = {"/bin/sleep", "1000"};
  job.keep_alive = keep_alive;
  job.run_at_load = run_at_load;
  return job;
}

class LaunchdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the simulated host needs root";
    host_.emplace();
    // Without a pause between restarts, a killed KeepAlive job can be back well inside the 30
    // seconds that eventually waits by default.
    host_->scenario("launchd-throttle-seconds", "0");
    domain_ = "gui/" + std::to_string(host_->console_user().uid);
  }
  SimulatedHost& host() { return *host_; }

  // Returns 0 both for a label that is not loaded and for one that is loaded but idle. The state
  // is checked before the pid is parsed because stol throws on the empty string a missing line
  // gives.
  pid_t running_pid() {
    const HostRun r = host().launchctl_as_console({"print", domain_ + "/" + kLabel});
    if (r.status != 0 || print_field(r.out, "state") != "running") return 0;
    return static_cast<pid_t>(std::stol(print_field(r.out, "pid")));
  }

  std::optional<SimulatedHost> host_;
  std::string domain_;
};

TEST_F(LaunchdTest, KeepAliveJobRunsAsTheUserIsRestartedWhenKilledAndEndsAtBootout) {
  const std::string plist = install_agent_plist(host(), sleeper(true));
  const HostRun boot = host().launchctl_as_console({"bootstrap", domain_, plist});
  ASSERT_EQ(boot.status, 0) << boot.err;

  const HostRun print = host().launchctl_as_console({"print", domain_ + "/" + kLabel});
  ASSERT_EQ(print.status, 0) << print.err;
  EXPECT_TRUE(print.out.starts_with(domain_ + "/" + kLabel + " = {\n\tactive count = 1\n\tpath = " + plist + "\n"));
  EXPECT_EQ(print_field(print.out, "state"), "running");
  EXPECT_EQ(print_field(print.out, "program"), "/bin/sleep");
  const pid_t first = running_pid();
  ASSERT_GT(first, 0);
  EXPECT_EQ(process_uid(first), host().console_user().uid);
  // The product's own process identity reads see the job as the kernel knows it.
  const auto first_identity = os::sys::process_start_identity(first);
  ASSERT_TRUE(first_identity.has_value());
  // The kernel reports the path with links resolved, for instance /usr/bin/sleep where /bin is a
  // link, so the expected value is resolved too. launchctl's program field above keeps the plist's
  // spelling.
  EXPECT_EQ(os::sys::process_path(first).value_or(""), std::filesystem::canonical("/bin/sleep").string());

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pid_t second = 0;
  // Right after the kill, print may still show the old pid or none at all, which running_pid turns
  // into 0. Both are rejected until a new process is there.
  ASSERT_TRUE(eventually([&] {
    second = running_pid();
    return second > 0 && second != first;
  })) << "KeepAlive job was not restarted";
  // Two runs: the start at load and the one restart after the kill.
  EXPECT_EQ(print_field(host().launchctl_as_console({"print", domain_ + "/" + kLabel}).out, "runs"), "2");
  // If the second identity cannot be read, value_or falls back to the first one, so the check
  // fails instead of passing by accident.
  EXPECT_NE(os::sys::process_start_identity(second).value_or(*first_identity), *first_identity);

  const HostRun out = host().launchctl_as_console({"bootout", domain_ + "/" + kLabel});
  ASSERT_EQ(out.status, 0) << out.err;
  // Checked without polling: bootout must not return before the process is gone.
  EXPECT_FALSE(process_alive(second));
  const HostRun gone = host().launchctl_as_console({"print", domain_ + "/" + kLabel});
  EXPECT_EQ(gone.status, 113);
  EXPECT_EQ(gone.err, "Bad request.\nCould not find service \"ai.halcyra.agentd\" in domain for user gui: " +
                          std::to_string(host().console_user().uid) + "\n");
  // The same unknown label gives different codes: 113 from print, 3 from bootout.
  EXPECT_EQ(host().launchctl_as_console({"bootout", domain_ + "/" + kLabel}).status, 3);
}

TEST_F(LaunchdTest, DisabledStatePersistsAcrossSupervisorRestartsAndBlocksBootstrap) {
  const std::string plist = install_agent_plist(host(), sleeper());
  // The label is disabled before it was ever loaded, so the state belongs to the label and needs
  // no running job. Restarting the supervisor then shows that it is not held in that process's
  // memory alone.
  ASSERT_EQ(host().launchctl_as_console({"disable", domain_ + "/" + kLabel}).status, 0);
  host().restart_launchd();

  const HostRun disabled = host().launchctl_as_console({"print-disabled", domain_});
  ASSERT_EQ(disabled.status, 0);
  EXPECT_EQ(disabled.out, "\n\tdisabled services = {\n\t\t\"ai.halcyra.agentd\" => disabled\n\t}\n");
  // Status 5 is also what a label that is already loaded gets at the end of this test, so the code
  // alone does not tell a caller which of the two it met.
  EXPECT_EQ(host().launchctl_as_console({"bootstrap", domain_, plist}).status, 5);

  ASSERT_EQ(host().launchctl_as_console({"enable", domain_ + "/" + kLabel}).status, 0);
  EXPECT_NE(host().launchctl_as_console({"print-disabled", domain_}).out.find("=> enabled"), std::string::npos);
  ASSERT_EQ(host().launchctl_as_console({"bootstrap", domain_, plist}).status, 0);
  EXPECT_GT(running_pid(), 0);
  // A second bootstrap of a loaded label is refused as on a Mac.
  EXPECT_EQ(host().launchctl_as_console({"bootstrap", domain_, plist}).status, 5);
}

TEST_F(LaunchdTest, MisbehavingLaunchdKeepsTheLabelOrTheProcessAfterBootout) {
  const std::string plist = install_agent_plist(host(), sleeper());
  // First of two opposite failures: launchd forgets the label, so print answers 113, yet the
  // process lives on.
  host().scenario("launchd-survive-bootout", kLabel);
  ASSERT_EQ(host().launchctl_as_console({"bootstrap", domain_, plist}).status, 0);
  const pid_t pid = running_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(host().launchctl_as_console({"bootout", domain_ + "/" + kLabel}).status, 0);
  EXPECT_EQ(host().launchctl_as_console({"print", domain_ + "/" + kLabel}).status, 113);
  EXPECT_TRUE(process_alive(pid)) << "the old process should survive its bootout";

  host().clear_scenario("launchd-survive-bootout");
  // The reverse failure: the process ends but the label stays loaded. The first setting is cleared
  // beforehand so that it cannot keep this process alive as well. The earlier survivor still runs
  // beside the new job until the host is torn down.
  host().scenario("launchd-keep-after-bootout", "*");
  ASSERT_EQ(host().launchctl_as_console({"bootstrap", domain_, plist}).status, 0);
  const pid_t kept = running_pid();
  ASSERT_EQ(host().launchctl_as_console({"bootout", domain_ + "/" + kLabel}).status, 0);
  const HostRun still = host().launchctl_as_console({"print", domain_ + "/" + kLabel});
  EXPECT_EQ(still.status, 0);
  // print succeeds here, so waiting for the process to end is not enough to know that the label is
  // free again.
  EXPECT_EQ(print_field(still.out, "state"), "not running");
  EXPECT_FALSE(process_alive(kept));
}

TEST_F(LaunchdTest, ListAndKickstartWorkInTheCallersDomainOnly) {
  // With neither RunAtLoad nor KeepAlive, bootstrap only loads the job. That leaves the later
  // start to kickstart alone.
  const std::string plist = install_agent_plist(host(), sleeper(false, false));
  ASSERT_EQ(host().launchctl_as_console({"bootstrap", domain_, plist}).status, 0);
  EXPECT_EQ(running_pid(), 0);
  ASSERT_EQ(host().launchctl_as_console({"kickstart", domain_ + "/" + kLabel}).status, 0);
  const pid_t pid = running_pid();
  ASSERT_GT(pid, 0);
  const HostRun list = host().launchctl_as_console({"list"});
  // The columns are pid, last exit status and label, separated by tabs.
  EXPECT_NE(list.out.find(std::to_string(pid) + "\t0\tai.halcyra.agentd\n"), std::string::npos) << list.out;
  // Another user may not act in the console user's domain, nor use asuser.
  host().add_user({"mallory", 5600, 5600, {}});
  EXPECT_NE(host().tool("/bin/launchctl", {"bootout", domain_ + "/" + kLabel}, 5600u).status, 0);
  EXPECT_NE(host().tool("/bin/launchctl", {"asuser", "5501", "/usr/bin/id"}, 5600u).status, 0);
  // An unchanged pid shows more than a running job would: the refused bootout did not end it and
  // start another.
  EXPECT_EQ(running_pid(), pid);
}

TEST(LaunchdTeardown, DestroyingTheHostEndsEveryJobAndEveryProcessLaunchdLetGo) {
  HALCYRA_REQUIRE_ROOT();
  // Both are declared outside the inner block because they are needed after the host is destroyed
  // at its closing brace.
  std::vector<pid_t> pids;
  std::string root;
  {
    SimulatedHost host;
    root = host.root();
    host.scenario("launchd-survive-bootout", "ai.halcyra.orphan");
    for (const char* label : {"ai.halcyra.agentd", "ai.halcyra.orphan"}) {
      JobPlist job = sleeper(true);
      job.label = label;
      ASSERT_EQ(host.launchctl_as_console({"bootstrap", "gui/5501", install_agent_plist(host, job)}).status, 0);
      pids.push_back(static_cast<pid_t>(
          std::stol(print_field(host.launchctl_as_console({"print", std::string("gui/5501/") + label}).out, "pid"))));
    }
    // After this the orphan's process belongs to no job, so teardown cannot reach it through the
    // list of loaded labels.
    ASSERT_EQ(host.launchctl_as_console({"bootout", "gui/5501/ai.halcyra.orphan"}).status, 0);
    // Counting three here also proves that the search finds the released process, which gives the
    // empty result after teardown its meaning.
    EXPECT_EQ(processes_of_host(root).size(), 3u);  // the supervisor and both sleepers
  }
  // The recorded pids cover the processes known so far; the search by root also catches a
  // KeepAlive job that came back under a new pid during teardown.
  for (const pid_t pid : pids) EXPECT_FALSE(process_alive(pid)) << pid;
  EXPECT_TRUE(processes_of_host(root).empty());
}

}  // namespace
}  // namespace halcyra::testing::e2e
