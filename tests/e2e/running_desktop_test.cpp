// An upgrade while the earlier Desktop runs, as it does on most Macs: its user opened it (from the
// Dock, or at login), and like most Mac apps it runs once per user. The run must end with exactly
// one Desktop of that user, the new one; a failed upgrade that rolls back must leave the earlier one
// running again; a Desktop that will not quit stops the run, bounded, before anything is replaced;
// another account's copy is never touched.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "e2e_support.hpp"
#include "support/release_fixture.hpp"

namespace halcyra::testing::e2e {
namespace {

namespace fs = std::filesystem;

struct DesktopProcess {
  pid_t pid = 0;
  long uid = -1;
  std::string exe;  // as /proc shows it: " (deleted)" once its file is gone
  bool runs_canonical = false;  // its executable is the file at the canonical path now
};

// Every live process of the host whose executable is a Desktop's ("Halcyra" below /Applications).
std::vector<DesktopProcess> desktops(const SimulatedHost& host) {
  const std::string applications = host.path("/Applications/");
  const std::string canonical_exe = host.path("/Applications/Halcyra.app/Contents/MacOS/Halcyra");
  struct stat canonical {};
  const bool present = ::stat(canonical_exe.c_str(), &canonical) == 0;
  std::vector<DesktopProcess> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
    if (ec || !exe.starts_with(applications)) continue;
    const std::string file = exe.ends_with(" (deleted)") ? exe.substr(0, exe.size() - 10) : exe;
    if (fs::path(file).filename() != "Halcyra") continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!process_alive(pid)) continue;
    struct stat running {};
    const bool same = present && ::stat((entry.path() / "exe").c_str(), &running) == 0 &&
                      running.st_dev == canonical.st_dev && running.st_ino == canonical.st_ino;
    out.push_back({pid, process_uid(pid), exe, same});
  }
  return out;
}

std::vector<DesktopProcess> desktops_of(const SimulatedHost& host, std::uint32_t uid) {
  auto all = desktops(host);
  std::erase_if(all, [&](const DesktopProcess& d) { return d.uid != static_cast<long>(uid); });
  return all;
}

std::string describe(const std::vector<DesktopProcess>& ds) {
  std::ostringstream out;
  for (const auto& d : ds) out << d.pid << " uid " << d.uid << " " << d.exe << (d.runs_canonical ? " (canonical)" : "") << "; ";
  return out.str();
}

HostRun install(const SimulatedHost& host, const ReleaseFixture& release) {
  return host.run_installer({"--macos-pkg-postinstall", "--manifest-file", release.manifest_path()});
}

std::string seal_of(const std::string& app) { return read_file(app + "/Contents/_CodeSignature/CodeResources"); }

// A Mac at `release` whose console user quit the Desktop the install launched and opened it again
// themselves (LaunchServices, not the installer's job): returns that process.
DesktopProcess user_opened_desktop(const SimulatedHost& host, const ReleaseFixture& release) {
  const HostRun first = install(host, release);
  EXPECT_EQ(first.status, 0) << first.err;
  const std::uint32_t uid = host.console_user().uid;
  for (const auto& d : desktops_of(host, uid)) ::kill(d.pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return desktops_of(host, uid).empty(); }));
  const HostRun opened = host.tool("/usr/bin/open", {host.path("/Applications/Halcyra.app")}, uid);
  EXPECT_EQ(opened.status, 0) << opened.err;
  std::vector<DesktopProcess> running;
  EXPECT_TRUE(eventually([&] { return (running = desktops_of(host, uid)).size() == 1; })) << describe(running);
  return running.empty() ? DesktopProcess{} : running.front();
}

// Before the mend the earlier Desktop was never asked to quit: the new one, a single-instance app,
// left at once, the launch check ran out its window and the upgrade rolled back.
TEST(RunningDesktopTest, UpgradeWithTheEarlierDesktopRunningEndsWithTheNewOneAlone) {
  HALCYRA_REQUIRE_ROOT();
  ReleaseFixture release;
  ReleaseFixture newer(ReleaseOptions{.version = "1.3.0"});
  SimulatedHost host;
  host.scenario("launchd-throttle-seconds", "0");
  const HostUser bob{"bob", 5502, 5020, {}};
  host.add_user(bob);
  const DesktopProcess earlier = user_opened_desktop(host, release);
  ASSERT_GT(earlier.pid, 0);
  // Another account has the same app open: it is bob's, and no run of alice's may touch it.
  ASSERT_EQ(host.tool("/usr/bin/open", {host.path("/Applications/Halcyra.app")}, bob.uid).status, 0);
  std::vector<DesktopProcess> bobs;
  ASSERT_TRUE(eventually([&] { return (bobs = desktops_of(host, bob.uid)).size() == 1; }));

  const HostRun upgrade = install(host, newer);
  EXPECT_EQ(upgrade.status, 0) << upgrade.err;
  const std::string app = host.path("/Applications/Halcyra.app");
  EXPECT_EQ(seal_of(app), seal_of(newer.desktop_bundle_path()));
  const auto alices = desktops_of(host, host.console_user().uid);
  ASSERT_EQ(alices.size(), 1u) << describe(alices);
  EXPECT_NE(alices[0].pid, earlier.pid);
  EXPECT_TRUE(alices[0].runs_canonical) << describe(alices);
  EXPECT_TRUE(process_alive(bobs[0].pid)) << "bob's Desktop was stopped";
  EXPECT_EQ(desktops_of(host, bob.uid).size(), 1u);
}

// The upgrade fails at the new Desktop's launch, after the bundle was replaced (launchd will not
// list its jobs): the rollback puts the earlier bundle back and opens it again, as it was before the
// run. Before the mend the earlier process ran on from the replaced bundle's removed files, never
// from the bundle put back.
TEST(RunningDesktopTest, FailedUpgradeRolledBackLeavesTheEarlierDesktopRunningAgain) {
  HALCYRA_REQUIRE_ROOT();
  ReleaseFixture release;
  ReleaseFixture newer(ReleaseOptions{.version = "1.3.0"});
  SimulatedHost host;
  host.scenario("launchd-throttle-seconds", "0");
  const DesktopProcess earlier = user_opened_desktop(host, release);
  ASSERT_GT(earlier.pid, 0);
  const std::string app = host.path("/Applications/Halcyra.app");
  const std::string before = seal_of(app);

  fail_the_launch(host, true);
  const HostRun upgrade = install(host, newer);
  host.clear_scenario("launchctl-list");
  EXPECT_EQ(upgrade.status, 1) << upgrade.err;
  EXPECT_NE(upgrade.err.find("launchctl list failed: injected failure"), std::string::npos) << upgrade.err;
  EXPECT_EQ(seal_of(app), before);
  std::vector<DesktopProcess> alices;
  EXPECT_TRUE(eventually([&] {
    alices = desktops_of(host, host.console_user().uid);
    return alices.size() == 1 && alices[0].runs_canonical;
  })) << describe(alices);

  // And the next run replaces it as the first would have.
  const HostRun again = install(host, newer);
  EXPECT_EQ(again.status, 0) << again.err;
  alices = desktops_of(host, host.console_user().uid);
  ASSERT_EQ(alices.size(), 1u) << describe(alices);
  EXPECT_TRUE(alices[0].runs_canonical);
}

// How a Desktop that is asked to quit stays: it ignores the request, or something of its user's
// (here a KeepAlive agent) starts it again each time it quits.
struct Staying {
  const char* what;
  void (*prepare)(SimulatedHost& host);  // on a Mac whose user quit the Desktop the install launched
  const char* said;                      // what the run says after "Halcyra Desktop (pid N"
};

// A Desktop that ignores the request is asked for the whole bounded wait; one that a KeepAlive job of
// its user starts again is not asked at all (a real launchd restarts it only after the job's throttle
// interval, later than any quiet spell the run could wait for): the run names the job instead.
const Staying kStaying[] = {
    {"refuses",
     [](SimulatedHost& host) {
       host.scenario("desktop-refuse-quit", "1");
       ASSERT_EQ(host.tool("/usr/bin/open", {host.path("/Applications/Halcyra.app")}, host.console_user().uid).status, 0);
     },
     ") is still running after it was asked to quit; quit it and run the installer again"},
    {"kept_alive_by_a_job",
     [](SimulatedHost& host) {
       JobPlist job;
       job.label = "com.example.keep-halcyra-open";
       job.arguments = {host.path("/Applications/Halcyra.app/Contents/MacOS/Halcyra")};
       job.keep_alive = true;
       const HostRun boot = host.launchctl_as_console({"bootstrap", "gui/5501", install_agent_plist(host, job)});
       ASSERT_EQ(boot.status, 0) << boot.err;
     },
     ") is kept running by the launchd job com.example.keep-halcyra-open of its user; unload that job and run the "
     "installer again"},
};

class StayingDesktop : public ::testing::TestWithParam<Staying> {};

// The run stops within its bound, before the exchange, and the earlier Desktop runs on from its own
// bundle: nothing is killed, nothing is replaced.
TEST_P(StayingDesktop, StopsTheUpgradeBeforeAnythingIsReplaced) {
  HALCYRA_REQUIRE_ROOT();
  const Staying& staying = GetParam();
  ReleaseFixture release;
  ReleaseFixture newer(ReleaseOptions{.version = "1.3.0"});
  SimulatedHost host;
  host.scenario("launchd-throttle-seconds", "0");
  ASSERT_EQ(install(host, release).status, 0);
  const std::uint32_t uid = host.console_user().uid;
  for (const auto& d : desktops_of(host, uid)) ::kill(d.pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return desktops_of(host, uid).empty(); }));
  staying.prepare(host);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<DesktopProcess> earlier;
  ASSERT_TRUE(eventually([&] { return (earlier = desktops_of(host, uid)).size() == 1; })) << describe(earlier);
  const std::string app = host.path("/Applications/Halcyra.app");
  const std::string before = seal_of(app);

  const auto started = std::chrono::steady_clock::now();
  const HostRun upgrade = install(host, newer);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(upgrade.status, 1) << upgrade.err;
  const std::string said = "desktop_quit: Halcyra Desktop (pid " + std::to_string(earlier[0].pid) + staying.said;
  EXPECT_NE(upgrade.err.find(said), std::string::npos) << upgrade.err;
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EQ(seal_of(app), before);
  std::vector<DesktopProcess> now;
  EXPECT_TRUE(eventually([&] { return (now = desktops_of(host, uid)).size() == 1 && now[0].runs_canonical; }))
      << describe(now);
  if (!now.empty()) {
    EXPECT_EQ(now[0].pid, earlier[0].pid);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(host.path("/Applications"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"Halcyra.app"});
}

INSTANTIATE_TEST_SUITE_P(Desktop, StayingDesktop, ::testing::ValuesIn(kStaying),
                         [](const ::testing::TestParamInfo<Staying>& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace halcyra::testing::e2e
