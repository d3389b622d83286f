// The console-user resolution and every launchctl operation against the simulated Mac: the launchd
// supervisor owns real jobs started as the console user, the stand-ins run through sudo with real
// ids. Root only.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e_support.hpp"
#include "macos/service/agentd_commands.hpp"
#include "macos/console/console_user.hpp"
#include "macos/launchd/generation_window.hpp"
#include "macos/launchd/launchctl.hpp"
#include "os/sys/syscalls.hpp"
#include "stepping_clock.hpp"
#include "support/private_dir.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedHost;
using testing::e2e::JobPlist;

JobPlist job(std::string label, std::vector<std::string> args, bool keep_alive = false, bool run_at_load = true) {
  JobPlist j;
  j.label = std::move(label);
  j.arguments = std::move(args);
  j.keep_alive = keep_alive;
  j.run_at_load = run_at_load;
  return j;
}

class OnSimulatedMac : public ::testing::Test {
 protected:
  void SetUp() override {
    HALCYRA_REQUIRE_ROOT();
    host.emplace();
    host->scenario("launchd-throttle-seconds", "0");
    layout = os::HostLayout::rooted(host->root());
    auto resolved = resolve_console_user(layout);
    ASSERT_TRUE(resolved) << resolved.error().message();
    user = *resolved;
  }
  ConsoleDomain domain() { return ConsoleDomain{layout, user, transition, clock}; }
  os::fs::PrivateDir backup() { return testing::private_dir(scratch / "backup"); }
  std::string bootstrap(const JobPlist& j) {
    const std::string plist = testing::e2e::install_agent_plist(*host, j);
    auto r = service_bootstrap(domain(), plist);
    EXPECT_TRUE(r) << r.error().message();
    return plist;
  }

  std::optional<SimulatedHost> host;
  os::HostLayout layout;
  transaction::ConsoleUserIdentity user;
  std::optional<os::process::TransitionDeadline> transition;
  testing::SteppingClock clock;
  testing::TempDir scratch;
};

TEST_F(OnSimulatedMac, ResolverFindsTheConsoleUserAndRefusesBrokenHosts) {
  EXPECT_EQ(user.name, "alice");
  EXPECT_EQ(user.uid, 5501u);
  EXPECT_EQ(user.gid, 5020u);
  EXPECT_EQ(user.home, host->home("alice"));

  const std::string prefix = "macOS console-user resolution failed ";
  const testing::HostUser alice = SimulatedHost::default_console_user();
  const auto session = [](const testing::HostUser& u, bool on_console) {
    return nlohmann::json{{"username", u.name}, {"uid", u.uid}, {"gid", u.gid}, {"on_console", on_console},
                          {"login_done", true}};
  };
  const auto failure = [&] {
    auto r = resolve_console_user(layout);
    return r ? "resolved " + r->name : r.error().message();
  };

  host->add_user({"bob", 5502, 5020, {"com.apple.idms.appleid.prd.0A771AC1"}});
  host->set_console(alice, nlohmann::json::array({session(alice, true), session({"bob", 5502, 5020, {}}, true)}));
  EXPECT_EQ(failure(), prefix + "(ambiguous_console_user): 2 completed on-console GUI sessions exist");

  // Bob logged in with an Apple ID alias: the alias does not confuse the record.
  host->set_console({"bob", 5502, 5020, {}});
  auto bob = resolve_console_user(layout);
  ASSERT_TRUE(bob) << bob.error().message();
  EXPECT_EQ(bob->name, "bob");

  host->set_console({"loginwindow", 0, 0, {}}, nlohmann::json::array());
  EXPECT_EQ(failure(), prefix + "(disallowed_user): console name \"loginwindow\" is not an installable GUI user");

  host->set_console(alice);
  ASSERT_EQ(::chown(host->path("/dev/console").c_str(), 5502, 5020), 0);
  EXPECT_EQ(failure(), prefix + "(console_device_mismatch): /dev/console owner 5502:5020 differs from dynamic-store "
                                "5501:5020");

  host->set_console(alice);
  host->misbehave("dscl", 0, "NFSHomeDirectory: " + host->home("alice") +
                                 "\nPrimaryGroupID: 5020\nRecordName: alice\nUniqueID: 5502\n");
  EXPECT_EQ(failure(), prefix + "(directory_identity_mismatch): directory-service name, uid, or gid does not match the "
                                "console user");

  const std::string outside = host->path("/Volumes/Data/alice");
  std::filesystem::create_directories(outside);
  ASSERT_EQ(::chown(outside.c_str(), 5501, 5020), 0);
  host->misbehave("dscl", 0, "NFSHomeDirectory: " + outside + "\nPrimaryGroupID: 5020\nRecordName: alice\nUniqueID: 5501\n");
  EXPECT_EQ(failure(), prefix + "(home_mismatch): home must be a real directory at " + host->home("alice") +
                                " owned by 5501:5020");

  host->clear_scenario("dscl");
  std::filesystem::rename(host->home("alice"), host->path("/Users/.alice"));
  std::filesystem::create_directory_symlink(".alice", host->home("alice"));
  EXPECT_EQ(failure(), prefix + "(home_mismatch): home " + host->home("alice") + " canonicalizes to " +
                                std::filesystem::canonical(host->root()).string() + "/Users/.alice");
  std::filesystem::remove(host->home("alice"));
  std::filesystem::rename(host->path("/Users/.alice"), host->home("alice"));
  EXPECT_EQ(failure(), "resolved alice");
}

TEST_F(OnSimulatedMac, ProbeOfARunningJobGivesItsRealPidAndStartIdentity) {
  EXPECT_EQ(service_probe(domain(), kAgentLabel), Result<std::optional<ServiceGeneration>>(std::nullopt));
  bootstrap(job(std::string(kAgentLabel), {"/bin/sleep", "1000"}));
  auto gen = service_probe(domain(), kAgentLabel);
  ASSERT_TRUE(gen && gen->has_value()) << (gen ? "not running" : gen.error().message());
  EXPECT_EQ((*gen)->program, "/bin/sleep");
  EXPECT_EQ(testing::e2e::process_uid((*gen)->pid), 5501);
  EXPECT_EQ((*gen)->start_identity, os::sys::process_start_identity((*gen)->pid).value());
  // Every launchctl call ran as the console user in its own domain.
  for (const auto& call : host->calls()) {
    if (call["tool"] == "launchctl" && call["argv"].dump().find("asuser") == std::string::npos) {
      EXPECT_EQ(call["uid"], 5501) << call.dump();
    }
  }
}

TEST_F(OnSimulatedMac, EnableDisableBootstrapAndKickstartChangeTheDomain) {
  using enum ServiceEnablement;
  EXPECT_EQ(service_enabled_probe(domain()), Result<ServiceEnablement>(enabled));
  ASSERT_TRUE(service_disable(domain(), "service_retirement_disable"));
  EXPECT_EQ(service_enabled_probe(domain()), Result<ServiceEnablement>(disabled));
  // The macOS 11-12 answer (true/false and a login-item block) reads the same.
  host->scenario("launchctl-print-disabled-format", "boolean");
  EXPECT_EQ(service_enabled_probe(domain()), Result<ServiceEnablement>(disabled));

  const std::string plist = testing::e2e::install_agent_plist(*host, job(std::string(kAgentLabel), {"/bin/sleep", "1000"}, false, false));
  auto refused = service_bootstrap(domain(), plist);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step(), "service_rollback_bootstrap");
  ASSERT_TRUE(service_enable(domain()));
  EXPECT_EQ(service_enabled_probe(domain()), Result<ServiceEnablement>(enabled));
  host->clear_scenario("launchctl-print-disabled-format");

  ASSERT_TRUE(service_bootstrap(domain(), plist));
  EXPECT_EQ(service_registered(domain(), kAgentLabel), Result<bool>(true));
  EXPECT_EQ(service_probe(domain(), kAgentLabel), Result<std::optional<ServiceGeneration>>(std::nullopt));
  ASSERT_TRUE(service_kickstart(domain()));
  auto gen = service_probe(domain(), kAgentLabel);
  ASSERT_TRUE(gen && gen->has_value());
  EXPECT_TRUE(testing::e2e::process_alive((*gen)->pid));
}

TEST_F(OnSimulatedMac, BootoutWaitsForTheOldGenerationItself) {
  bootstrap(job(std::string(kAgentLabel), {"/bin/sleep", "1000"}, true));
  const auto old = service_probe(domain(), kAgentLabel).value();
  ASSERT_TRUE(old);
  bool durable_failed = false;
  const os::fs::PrivateDir dir = backup();
  auto r = service_bootout(domain(), dir, durable_failed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(testing::e2e::process_alive(old->pid));
  EXPECT_EQ(service_registered(domain(), kAgentLabel), Result<bool>(false));
  EXPECT_EQ(testing::read_file(scratch / "backup/launch-agent.bootout-intent"), "bootout\n");

  // launchd forgets the label but the old process lives on: the wait goes on to its bound.
  host->scenario("launchd-survive-bootout", kAgentLabel);
  bootstrap(job(std::string(kAgentLabel), {"/bin/sleep", "1000"}));
  const auto survivor = service_probe(domain(), kAgentLabel).value();
  ASSERT_TRUE(survivor);
  auto stuck = service_bootout(domain(), dir, durable_failed);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "macOS package executor failed during service_bootout_wait: LaunchAgent remained "
                                     "registered after the bounded bootout convergence window");
  EXPECT_EQ(clock.slept(), 119 * 100ms);
  EXPECT_TRUE(testing::e2e::process_alive(survivor->pid));
  ::kill(survivor->pid, SIGKILL);
}

TEST_F(OnSimulatedMac, BootoutOfALabelLaunchdKeepsEndsAtTheTransitionBound) {
  host->scenario("launchd-keep-after-bootout", "*");
  bootstrap(job(std::string(kAgentLabel), {"/bin/sleep", "1000"}));
  transition = os::process::TransitionDeadline{os::process::Clock::now() + 1h, 120'000ms};
  bool durable_failed = false;
  const os::fs::PrivateDir dir = backup();
  const auto t0 = clock.now();
  auto r = service_bootout(domain(), dir, durable_failed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "macOS package command timed out during service_bootout_wait after 120000ms");
  EXPECT_GE(clock.now() - t0, 12s);
  // It stops at the bound: it never sleeps past it (the commands' own real time, slow under the
  // sanitizers, is no part of what is checked here).
  EXPECT_LE(clock.slept(), 12s);
}

TEST_F(OnSimulatedMac, PurgeRemovesAnInstallLaunchJobOrReportsTheSurvivor) {
  const std::string label = "ai.halcyra.desktop.install-launch." + std::string(64, 'a');
  bootstrap(job(label, {"/bin/sleep", "1000"}));
  const auto running = service_probe(domain(), label).value();
  ASSERT_TRUE(running);
  ASSERT_TRUE(install_launch_purge(domain(), label));
  EXPECT_EQ(service_registered(domain(), label), Result<bool>(false));
  EXPECT_FALSE(testing::e2e::process_alive(running->pid));
  // Nothing left to boot out: launchctl fails, launchd does not know the label, the purge is done.
  ASSERT_TRUE(install_launch_purge(domain(), label));

  host->scenario("launchd-keep-after-bootout", "*");
  host->misbehave("launchctl-bootout", 5, "", "Boot-out failed: 5: Input/output error\n");
  bootstrap(job(label, {"/bin/sleep", "1000"}));
  auto r = install_launch_purge(domain(), label);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "macOS package executor failed during install_launch_purge: stale install-launch job " +
                                     label + " survived bootout: Boot-out failed: 5: Input/output error");
}

TEST_F(OnSimulatedMac, CrashingKeepAliveJobTripsTheCrashLoopWindow) {
  bootstrap(job(std::string(kAgentLabel), {"/bin/sh", "-c", "sleep 0.3; exit 1"}, true));
  GenerationWindow window;
  std::optional<std::size_t> loop;
  std::set<std::pair<std::int32_t, std::string>> seen;
  const auto limit = os::process::Clock::now() + 10s;
  while (!loop && os::process::Clock::now() < limit) {
    auto gen = service_probe(domain(), kAgentLabel);
    if (gen && gen->has_value()) {
      seen.insert({(*gen)->pid, (*gen)->start_identity});
      loop = window.observe(os::process::Clock::now(), **gen);
    }
  }
  ASSERT_TRUE(loop) << "no crash loop seen within 10 s";
  EXPECT_EQ(*loop, 3u);
  EXPECT_EQ(seen.size(), 3u);

  // A healthy job, seen again and again, never trips it.
  const std::string other = "ai.halcyra.agentd.steady";
  bootstrap(job(other, {"/bin/sleep", "1000"}));
  GenerationWindow steady;
  for (int i = 0; i < 10; ++i) {
    auto gen = service_probe(domain(), other);
    ASSERT_TRUE(gen && gen->has_value());
    EXPECT_FALSE(steady.observe(os::process::Clock::now(), **gen));
  }
}

}  // namespace
}  // namespace halcyra::macos

namespace halcyra::macos {
namespace {

// agentd (the stand-in) placed in the console user's home, run the way the installer runs it.
class AgentdOnSimulatedMac : public OnSimulatedMac {
 protected:
  void SetUp() override {
    OnSimulatedMac::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string bin = host->home("alice") + "/.local/bin";
    for (const std::string& d : {host->home("alice") + "/.local", bin}) {
      std::filesystem::create_directories(d);
      ASSERT_EQ(::chown(d.c_str(), 5501, 5020), 0);
    }
    agentd = bin + "/halcyra-agentd";
    std::filesystem::copy_file(SimulatedHost::testhost_binary(), agentd);
    ASSERT_EQ(::chown(agentd.c_str(), 5501, 5020), 0);
    ASSERT_EQ(::chmod(agentd.c_str(), 0755), 0);
  }
  std::string agentd;
};

TEST_F(AgentdOnSimulatedMac, InvocationsRunAsTheConsoleUserAndAnswerInTheirShapes) {
  ASSERT_TRUE(agentd_bootstrap(domain(), agentd));
  // status answers for the daemon that launchd runs.
  bootstrap(job(std::string(kAgentLabel), {agentd, "serve"}));
  const auto probed = service_probe(domain(), kAgentLabel);
  ASSERT_TRUE(probed) << probed.error().message();
  const auto gen = *probed;
  ASSERT_TRUE(gen);
  std::optional<nlohmann::json> status;
  ASSERT_TRUE(testing::e2e::eventually([&] {
    auto s = agentd_status(domain(), agentd);
    if (s) status = nlohmann::json::parse(*s);
    return s.has_value();
  }));
  EXPECT_EQ((*status)["schema_version"], "halcyra-agentd-status-v1");
  EXPECT_EQ((*status)["daemon_identity"]["pid"], gen->pid);

  const auto inspected = agentd_legacy_inspect(domain(), agentd);
  ASSERT_TRUE(inspected) << inspected.error().message();
  const std::string inventory = *inspected;
  const std::string fingerprint = nlohmann::json::parse(inventory)["fingerprint"];
  const std::string archive = host->home("alice") + "/.halcyra/archive";
  std::filesystem::create_directories(archive);
  ASSERT_EQ(::chown(archive.c_str(), 5501, 5020), 0);
  ASSERT_EQ(::chown(host->home("alice").append("/.halcyra").c_str(), 5501, 5020), 0);
  auto receipt = agentd_legacy_retire(domain(), agentd, archive, fingerprint);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(nlohmann::json::parse(*receipt)["schema_version"], 1);
  auto wrong = agentd_legacy_retire(domain(), agentd, archive, std::string(64, '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().step(), "service_retirement_archive");

  auto push = agentd_claude_code_push_setup(domain(), agentd, 42);
  ASSERT_TRUE(push);
  EXPECT_EQ(push->stdout_bytes, "claude-code task notifications connected (install generation 42)\n");
  int agentd_calls = 0;
  for (const auto& call : host->calls()) {
    if (call["tool"] == "halcyra-agentd") {
      ++agentd_calls;
      EXPECT_EQ(call["uid"], 5501) << call.dump();
    }
  }
  EXPECT_GE(agentd_calls, 4) << "every agentd command above ran as the console user";
}

TEST_F(AgentdOnSimulatedMac, HangingAgentdEndsInATimeoutWithItsProcessesKilled) {
  host->misbehave("agentd-status", 0, "", "", true);
  transition = os::process::TransitionDeadline{os::process::Clock::now() + 1s, 120'000ms};
  auto r = agentd_status(domain(), agentd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "macOS package command timed out during agentd_health_identity after 120000ms");
  std::vector<pid_t> pids;
  for (const auto& call : host->calls()) pids.push_back(call["pid"].get<pid_t>());
  ASSERT_FALSE(pids.empty());
  for (const pid_t pid : pids) {
    auto state = os::sys::process_group_state(pid);
    EXPECT_TRUE(!state || state->zombie) << "pid " << pid << " of the hanging command still runs";
  }
}

}  // namespace
}  // namespace halcyra::macos

namespace halcyra::macos {
namespace {

// The program's package mode on the simulated Mac: the console user is resolved before planning,
// the plan works on that user's home, and a failed resolution ends the run before anything changes.
TEST_F(OnSimulatedMac, PackageRunPlansForTheConsoleUserOrStopsAtItsResolution) {
  const std::vector<std::string> args = {"--macos-pkg-postinstall", "--manifest-file",
                                         testing::source_path("examples/halcyra.json")};
  // The invoking HOME is not the console user's: the console user's record is the one read.
  const std::string elsewhere = scratch / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  const std::string record_dir = host->home("alice") + "/.halcyra";
  std::filesystem::create_directories(record_dir);
  testing::write_file(record_dir + "/installed-via-halcyra.json", "{", 0600);
  // The record is the console user's own, as a real install leaves it; one owned by anybody else is
  // refused before it is read.
  ASSERT_EQ(::chown(record_dir.c_str(), 5501, 5020), 0);
  ASSERT_EQ(::chown((record_dir + "/installed-via-halcyra.json").c_str(), 5501, 5020), 0);
  const testing::HostRun broken_record = host->run_installer(args, {"HOME=" + elsewhere});
  EXPECT_EQ(broken_record.status, 1);
  EXPECT_TRUE(broken_record.err.starts_with("halcyra-installer-core: manifest error: invalid installed-via manifest JSON"))
      << broken_record.err;
  std::filesystem::remove(record_dir + "/installed-via-halcyra.json");

  host->set_console({"loginwindow", 0, 0, {}}, nlohmann::json::array());
  const testing::HostRun login = host->run_installer(args, {"HOME=" + elsewhere});
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.out, "");
  EXPECT_EQ(login.err, "halcyra-installer-core: macOS console-user resolution failed (disallowed_user): console name "
                       "\"loginwindow\" is not an installable GUI user\n");
  EXPECT_TRUE(std::filesystem::is_empty(host->path("/private/var/tmp")));
}

}  // namespace
}  // namespace halcyra::macos
