// The agentd stand-in, run the way the installer runs it: as the console user through
// launchctl asuser + sudo, and as a launchd job whose status reports the real pid, path and digest.
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "e2e_support.hpp"
#include "support/release_fixture.hpp"

namespace halcyra::testing::e2e {
namespace {

class AgentdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the fixture is created and the test body does not run, so
    // nothing reaches host() while the optional is empty.
    if (::geteuid() != 0) GTEST_SKIP() << "the simulated host needs root";
    fixture_.emplace();
    // With no delay between restarts, the crash test can reach its third run quickly.
    host().scenario("launchd-throttle-seconds", "0");
    home_ = host().home("alice");
    agentd_ = home_ + "/.local/bin/halcyra-agentd";
    // Parents come before children, because mkdir does not create missing levels.
    for (const char* dir : {"/.local", "/.local/bin", "/.halcyra"}) make_user_dir(home_ + dir);
    std::filesystem::copy_file(fixture_->release.agentd_path(), agentd_);
    chown_user(agentd_, 0755);
  }
  SimulatedHost& host() { return fixture_->host; }
  void chown_user(const std::string& path, mode_t mode) {
    // The uid must agree with the 5501 in the asuser arguments and the gui/5501 domain. A failed
    // ASSERT here leaves only this helper; the calling test goes on, marked as failed.
    ASSERT_EQ(::chown(path.c_str(), 5501, 5020), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  void make_user_dir(const std::string& path) {
    ::mkdir(path.c_str(), 0700);
    // A directory that already exists is accepted and given the owner and mode, while one that
    // could not be created fails here at chown.
    chown_user(path, 0700);
  }
  void write_user_file(const std::string& path, const std::string& text) {
    write_file(path, text, 0600);
    chown_user(path, 0600);
  }
  // agentd run as the product runs it: launchctl asuser {uid} sudo -H -u alice -- agentd ...
  HostRun agentd(const std::vector<std::string>& args) {
    // The double dash ends sudo's own options, so flags such as --json reach agentd.
    std::vector<std::string> a = {"asuser", "5501", "/usr/bin/sudo", "-H", "-u", "alice", "--", agentd_};
    a.insert(a.end(), args.begin(), args.end());
    return host().tool("/bin/launchctl", a);
  }
  // Starts the Wisp runtime "w1" the way the installer's replacement plist does.
  pid_t start_wisp_runtime() {
    // This path goes into the registry, the job's environment and the log settings, and they must
    // all agree for status to find the daemon that launchd started.
    const std::string data = home_ + "/.halcyra/wisps/w1";
    write_user_file(home_ + "/.halcyra/wisps.json",
                    nlohmann::json({{"schema_version", 2},
                                    {"default_wisp", "w1"},
                                    {"wisps", {{{"wisp_id", "w1"}, {"data_dir", data}, {"ipc_transport", "uds"},
                                                {"ipc_endpoint", data + "/agentd.sock"}, {"service_managed", true},
                                                {"service_label", "ai.halcyra.agentd.w1"}}}}})
                        .dump(2));
    JobPlist job;
    job.label = "ai.halcyra.agentd.w1";
    job.arguments = {agentd_, "serve", "--watchdog", "--log-file", data + "/logs/agentd.log"};
    job.environment = {{"HALCYRA_DATA_DIR", data}, {"HOME", home_}};
    // Keeping the job alive makes launchd start it again after it exits, which the crash test
    // relies on.
    job.keep_alive = true;
    job.log_path = data + "/logs/agentd.log";
    make_user_dir(home_ + "/.halcyra/wisps");
    make_user_dir(data);
    make_user_dir(data + "/logs");
    const std::string plist = install_agent_plist(host(), job);
    EXPECT_EQ(host().launchctl_as_console({"bootstrap", "gui/5501", plist}).status, 0);
    std::string pid;
    // Both conditions are needed: a pid shows only that the process exists, while a successful
    // status shows that it answers. The pid is captured by reference, so the value from the last
    // poll is the one returned.
    EXPECT_TRUE(eventually([&] {
      pid = print_field(host().launchctl_as_console({"print", "gui/5501/ai.halcyra.agentd.w1"}).out, "pid");
      return !pid.empty() && agentd({"status", "--json"}).status == 0;
    }));
    // Zero means that no pid was seen; callers check for a value above zero before going on.
    return pid.empty() ? 0 : static_cast<pid_t>(std::stol(pid));
  }

  std::optional<HostWithRelease> fixture_;
  std::string home_, agentd_;
};

TEST_F(AgentdTest, StatusReportsTheLaunchdProcessItsBinaryAndTheReleaseVersion) {
  const pid_t pid = start_wisp_runtime();
  ASSERT_GT(pid, 0);
  const HostRun status = agentd({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  const auto j = nlohmann::json::parse(status.out);
  EXPECT_EQ(j["schema_version"], "halcyra-agentd-status-v1");
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["version"], "1.2.3");
  // The pid launchctl printed is compared with the one the daemon reports, so an answer from some
  // other process would fail.
  EXPECT_EQ(j["daemon_identity"]["pid"], pid);
  EXPECT_EQ(j["daemon_identity"]["binary_path"], agentd_);
  EXPECT_EQ(j["daemon_identity"]["binary_sha256"], fixture_->release.agentd_sha256());
  EXPECT_EQ(process_uid(pid), 5501);
}

TEST_F(AgentdTest, ServeMisbehavesOnRequest) {
  host().scenario("agentd-serve-digest", std::string(64, 'f'));
  host().scenario("agentd-serve-version", "9.9.9");
  ASSERT_GT(start_wisp_runtime(), 0);
  const auto j = nlohmann::json::parse(agentd({"status", "--json"}).out);
  EXPECT_EQ(j["daemon_identity"]["binary_sha256"], std::string(64, 'f'));
  EXPECT_EQ(j["version"], "9.9.9");

  // A serve that crashes on start is restarted by launchd and never answers status.
  ASSERT_EQ(host().launchctl_as_console({"bootout", "gui/5501/ai.halcyra.agentd.w1"}).status, 0);
  // Set after the bootout and before the next bootstrap, so the healthy daemon is gone and every
  // new start meets the crash.
  host().scenario("agentd-serve-crash", "");
  ASSERT_EQ(host().launchctl_as_console({"bootstrap", "gui/5501", home_ + "/Library/LaunchAgents/ai.halcyra.agentd.w1.plist"}).status, 0);
  EXPECT_TRUE(eventually([&] {
    const auto runs = print_field(host().launchctl_as_console({"print", "gui/5501/ai.halcyra.agentd.w1"}).out, "runs");
    // The third run means at least two restarts. The empty check comes first because stoi throws
    // on empty text.
    return !runs.empty() && std::stoi(runs) >= 3;
  }));
  EXPECT_EQ(agentd({"status", "--json"}).status, 1);
}

TEST_F(AgentdTest, LegacyRuntimeIsInspectedAndRetiredOnlyWithItsExactFingerprint) {
  make_user_dir(home_ + "/Library");
  JobPlist legacy;
  legacy.label = "ai.halcyra.agentd";
  legacy.arguments = {agentd_, "serve"};
  const std::string plist = install_agent_plist(host(), legacy);
  write_user_file(home_ + "/.halcyra/legacy-runtime.json",
                  R"({"adopted_by_runtime": {"runtime_kind": "wisp", "runtime_id": "w1"}})");
  const HostRun inspect = agentd({"legacy-runtime", "inspect", "--json"});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  const auto inv = nlohmann::json::parse(inspect.out);
  EXPECT_EQ(inv["service_label"], "ai.halcyra.agentd");
  EXPECT_EQ(inv["state"]["adopted_by_runtime"]["runtime_id"], "w1");
  const std::string fingerprint = inv["fingerprint"];
  // The length matches a SHA-256 digest in hex and also the wrong value tried below, so that
  // refusal is about the value, not its size.
  ASSERT_EQ(fingerprint.size(), 64u);

  const std::string archive = home_ + "/.halcyra/legacy-runtime-archives";
  make_user_dir(archive);
  auto retire = [&](const std::string& ack) {
    return agentd({"legacy-runtime", "retire", "--archive-dir", archive, "--acknowledge", ack, "--service-definition-only"});
  };
  EXPECT_EQ(retire(std::string(64, '0')).status, 1);
  // The refused call must leave the service definition in place, or the retirement that follows
  // would have nothing to move.
  EXPECT_TRUE(std::filesystem::exists(plist));
  const HostRun done = retire(fingerprint);
  ASSERT_EQ(done.status, 0) << done.err;
  const auto receipt = nlohmann::json::parse(done.out);
  EXPECT_EQ(receipt["schema_version"], 1);
  // ASSERT stops the test here, since the next lines index the first entry.
  ASSERT_EQ(receipt["moved"].size(), 1u);
  EXPECT_EQ(receipt["moved"][0]["kind"], "service");
  EXPECT_EQ(receipt["moved"][0]["origin"], plist);
  EXPECT_FALSE(std::filesystem::exists(plist));
  EXPECT_TRUE(nlohmann::json::parse(agentd({"legacy-runtime", "inspect", "--json"}).out)["service_label"].is_null());
}

TEST_F(AgentdTest, BootstrapAndPushSetupAnswerTheDocumentedInvocationsOnly) {
  EXPECT_EQ(agentd({"bootstrap", "--publisher", "integrated-pkg", "--json"}).status, 0);
  // An unknown publisher exits with 2, distinct from the 1 that a failed run gives.
  EXPECT_EQ(agentd({"bootstrap", "--publisher", "other", "--json"}).status, 2);
  // The variable is set by env after sudo has switched user, because sudo by default drops most of
  // the caller's environment.
  const HostRun push = host().tool("/bin/launchctl", {"asuser", "5501", "/usr/bin/sudo", "-H", "-u", "alice", "--",
                                                      "/usr/bin/env", "HALCYRA_INSTALL_UNINSTALL_GENERATION=42", agentd_,
                                                      "claude-code-push-setup"});
  EXPECT_EQ(push.status, 0) << push.err;
  EXPECT_NE(push.out.find("42"), std::string::npos);
  host().misbehave("agentd-claude-code-push-setup", 1, "", "route unavailable\n");
  EXPECT_EQ(agentd({"claude-code-push-setup"}).status, 1);
  const auto calls = host().calls();
  ASSERT_FALSE(calls.empty());
  // The last recorded call is agentd itself under alice's uid, which shows that the launchctl and
  // sudo chain really changed user.
  EXPECT_EQ(calls.back()["tool"], "halcyra-agentd");
  EXPECT_EQ(calls.back()["uid"], 5501);
}

}  // namespace
}  // namespace halcyra::testing::e2e
