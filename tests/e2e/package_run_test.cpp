// The package run as macOS runs it: the test program, as root, with the console user logged in and
// a signed release on the loopback server, through every host step of the simulated Mac.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "e2e_support.hpp"
#include "support/release_fixture.hpp"

namespace halcyra::testing::e2e {
namespace {

ino_t inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The install/uninstall generations handed to agentd's push setup, oldest first: each run holds the
// fence with a generation of its own and passes it through /usr/bin/env.
std::vector<std::uint64_t> push_setup_generations(const SimulatedHost& host) {
  constexpr std::string_view kPrefix = "HALCYRA_INSTALL_UNINSTALL_GENERATION=";
  std::vector<std::uint64_t> out;
  for (const auto& call : host.calls()) {
    const auto& argv = call["argv"];
    if (call["tool"] != "env" || argv.size() != 3 || argv[2] != "claude-code-push-setup") continue;
    const std::string assignment = argv[0];
    if (assignment.starts_with(kPrefix)) out.push_back(std::stoull(assignment.substr(kPrefix.size())));
  }
  return out;
}

std::size_t entries_below(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return 0;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(dir)) ++n;
  return n;
}

// The live processes of the host running `exe` (a host path), by /proc's view of their executable.
std::vector<pid_t> running(const SimulatedHost& host, const std::string& exe) {
  std::vector<pid_t> out;
  for (pid_t pid : processes_of_host(host.root())) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == exe) out.push_back(pid);
  }
  return out;
}

TEST(PackageRunTest, FreshMacInstallsTakesOverLaunchesAndASecondRunChangesNothing) {
  HALCYRA_REQUIRE_ROOT();
  HostWithRelease fixture;
  SimulatedHost& host = fixture.host;
  host.scenario("launchd-throttle-seconds", "0");
  const std::string home = host.home("alice");
  const std::string agentd = home + "/.local/bin/halcyra-agentd";

  const HostRun run = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", fixture.release.manifest_path()});
  ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
  EXPECT_NE(run.out, "");
  EXPECT_NE(run.err.find("[halcyra-installer] claude code task notification route: "), std::string::npos) << run.err;
  EXPECT_EQ(read_file(agentd), read_file(fixture.release.agentd_path()));
  EXPECT_TRUE(std::filesystem::exists(home + "/.halcyra/installed-via-halcyra.json"));
  EXPECT_TRUE(std::filesystem::is_directory(host.path("/Applications/Halcyra.app")));
  EXPECT_EQ(entries_below(host.path("/private/var/tmp/halcyra-installer-transactions/5501")), 0u);
  // The old shared label stays disabled: nothing may start the retired runtime again.
  const HostRun disabled = host.launchctl_as_console({"print-disabled", "gui/5501"});
  EXPECT_NE(disabled.out.find("\"ai.halcyra.agentd\" => disabled"), std::string::npos) << disabled.out;
  const std::vector<pid_t> desktop = running(host, host.path("/Applications/Halcyra.app/Contents/MacOS/Halcyra"));
  ASSERT_EQ(desktop.size(), 1u) << "the published Desktop is launched";
  EXPECT_EQ(process_uid(desktop[0]), 5501);

  const ino_t desktop_inode = inode(host.path("/Applications/Halcyra.app"));
  const HostRun again = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", fixture.release.manifest_path()});
  ASSERT_EQ(again.status, 0) << again.err << "\n" << again.out;
  EXPECT_EQ(read_file(agentd), read_file(fixture.release.agentd_path()));
  EXPECT_EQ(inode(host.path("/Applications/Halcyra.app")), desktop_inode);
  EXPECT_EQ(entries_below(host.path("/private/var/tmp/halcyra-installer-transactions/5501")), 0u);

  const std::vector<std::uint64_t> generations = push_setup_generations(host);
  ASSERT_EQ(generations.size(), 2u) << "every run hands its fence generation to the push setup";
  EXPECT_GE(generations[0], 1u);
  EXPECT_GT(generations[1], generations[0]);
}

// A Mac whose shared runtime a Wisp adopted: agentd in place, the roster naming "w1", the inventory
// recording the adoption and the old LaunchAgent (running when `loaded`). Returns the roster as written.
nlohmann::ordered_json adopt_wisp(const SimulatedHost& host, const ReleaseFixture& release, bool loaded = true) {
  const AdoptedWispMac mac =
      plant_adopted_wisp(host, read_file(release.agentd_path()), {{"display_name", "Work & Play"}, {"extra", 7}});
  if (loaded) {
    const HostRun boot = host.launchctl_as_console({"bootstrap", "gui/5501", mac.plist});
    EXPECT_EQ(boot.status, 0) << boot.err;
  }
  return mac.roster;
}

// The pid of the Wisp runtime's running job, or 0.
pid_t serve_pid(const SimulatedHost& host) {
  const HostRun r = host.launchctl_as_console({"print", "gui/5501/ai.halcyra.agentd.w1"});
  if (r.status != 0 || print_field(r.out, "state") != "running") return 0;
  return static_cast<pid_t>(std::stol(print_field(r.out, "pid")));
}

// An upgrade of a Mac whose shared runtime a Wisp adopted: the old LaunchAgent is taken over and
// retired, the Wisp gets its own LaunchAgent running the new agentd as the console user, and the
// roster's record gains exactly the two members of the switch.
TEST(PackageRunTest, AdoptedWispIsSwitchedToItsOwnRuntime) {
  HALCYRA_REQUIRE_ROOT();
  HostWithRelease fixture;
  SimulatedHost& host = fixture.host;
  host.scenario("launchd-throttle-seconds", "0");
  const std::string home = host.home("alice");
  const std::string agentd = home + "/.local/bin/halcyra-agentd";
  const std::string plist = home + "/Library/LaunchAgents/ai.halcyra.agentd.plist";
  const nlohmann::ordered_json roster = adopt_wisp(host, fixture.release);

  const HostRun run = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", fixture.release.manifest_path()});
  ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;

  const HostRun wisp = host.launchctl_as_console({"print", "gui/5501/ai.halcyra.agentd.w1"});
  EXPECT_NE(wisp.out.find("state = running"), std::string::npos) << wisp.out;
  const pid_t serve = serve_pid(host);
  ASSERT_GT(serve, 0);
  EXPECT_EQ(process_uid(serve), 5501);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(serve) + "/exe").string(), agentd);
  EXPECT_NE(host.launchctl_as_console({"print", "gui/5501/ai.halcyra.agentd"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(plist));  // archived by the retirement
  nlohmann::ordered_json expected = roster;
  expected["wisps"][0]["service_label"] = "ai.halcyra.agentd.w1";
  expected["wisps"][0]["service_managed"] = true;
  EXPECT_EQ(nlohmann::ordered_json::parse(read_file(home + "/.halcyra/wisps.json")), expected);
  const std::string replacement = read_file(home + "/Library/LaunchAgents/ai.halcyra.agentd.w1.plist");
  EXPECT_NE(replacement.find("<key>HALCYRA_WISP_DISPLAY_NAME</key><string>Work &amp; Play</string>"),
            std::string::npos)
      << replacement;
}

// A run of a newer release over an installed one: agentd and the Desktop are replaced in place, the
// Desktop that runs afterwards is the new one, and nothing of the older release is left behind.
TEST(PackageRunTest, NewerReleaseReplacesAgentdAndTheRunningDesktop) {
  HALCYRA_REQUIRE_ROOT();
  HostWithRelease fixture;
  SimulatedHost& host = fixture.host;
  host.scenario("launchd-throttle-seconds", "0");
  const std::string agentd = host.home("alice") + "/.local/bin/halcyra-agentd";
  const std::string desktop_exe = host.path("/Applications/Halcyra.app/Contents/MacOS/Halcyra");

  const HostRun first = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", fixture.release.manifest_path()});
  ASSERT_EQ(first.status, 0) << first.err << "\n" << first.out;
  const std::vector<pid_t> old_desktop = running(host, desktop_exe);
  ASSERT_EQ(old_desktop.size(), 1u);

  ReleaseFixture newer(ReleaseOptions{.version = "1.3.0"});
  ASSERT_NE(newer.agentd_sha256(), fixture.release.agentd_sha256());
  const HostRun upgrade = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", newer.manifest_path()});
  ASSERT_EQ(upgrade.status, 0) << upgrade.err << "\n" << upgrade.out;

  EXPECT_EQ(read_file(agentd), read_file(newer.agentd_path()));
  EXPECT_EQ(read_file(host.path("/Applications/Halcyra.app/Contents/_CodeSignature/CodeResources")),
            read_file(newer.desktop_bundle_path() + "/Contents/_CodeSignature/CodeResources"));
  EXPECT_EQ(read_file(host.path("/Applications/Halcyra.app/Contents/MacOS/halcyra-agentd")),
            read_file(newer.agentd_path()));
  // Nothing but the bundle itself is left in /Applications (no stage, no swapped-out copy).
  std::vector<std::string> applications;
  for (const auto& e : std::filesystem::directory_iterator(host.path("/Applications")))
    applications.push_back(e.path().filename());
  EXPECT_EQ(applications, std::vector<std::string>{"Halcyra.app"});
  EXPECT_EQ(entries_below(host.path("/private/var/tmp/halcyra-installer-transactions/5501")), 0u);

  const std::vector<pid_t> new_desktop = running(host, desktop_exe);
  ASSERT_EQ(new_desktop.size(), 1u) << "the new Desktop is launched";
  EXPECT_FALSE(process_alive(old_desktop[0])) << "the older Desktop was quit before its bundle was replaced";
  EXPECT_EQ(process_uid(new_desktop[0]), 5501);
}

// Every regular file and link under the home and /Applications: owner, mode and bytes. A running
// daemon's own record of its pid is no fact of the host: a restarted daemon rewrites it at any
// moment through a temporary name beside it, so it is left out by name before it is read. A name
// that goes away while it is walked (a daemon still starting) is recorded as gone, so a comparison
// that waits for the host to settle simply tries again.
std::map<std::string, std::string> files_of(const SimulatedHost& host) {
  std::map<std::string, std::string> out;
  for (const std::string& top : {host.home("alice"), host.path("/Applications")}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::filesystem::path& p = it->path();
      if (p.filename().string().starts_with("agentd-serve.json")) continue;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) {
        out[p] = "(gone)";
        continue;
      }
      if (S_ISDIR(st.st_mode)) continue;
      std::string bytes = "(special)";
      if (S_ISREG(st.st_mode)) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        bytes = in.is_open() ? ss.str() : "(gone)";
      }
      out[p] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode) + " " + bytes;
    }
    if (ec) out[top] = "(walk failed: " + ec.message() + ")";
  }
  return out;
}

// A failure injected at a host step before and after the takeover: the run fails with the step's
// error and the host is put back (files byte for byte and mode for mode, the label not disabled).
// Directories the install created stay, as the install never removes a directory it ensured.
TEST(PackageRunTest, FailureAtAHostStepRollsTheHostBack) {
  HALCYRA_REQUIRE_ROOT();
  struct Case {
    const char* tool_verb;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"codesign-verify", "agentd_codesign"},  // before any launchd change
      {"spctl", "desktop"},                    // after the takeover, at the Desktop's assessment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool_verb);
    HostWithRelease fixture;
    SimulatedHost& host = fixture.host;
    host.scenario("launchd-throttle-seconds", "0");
    const auto files = files_of(host);
    host.misbehave(c.tool_verb, 1, "", "injected failure");
    const HostRun run =
        host.run_installer({"--macos-pkg-postinstall", "--manifest-file", fixture.release.manifest_path()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(files_of(host), files);
    // launchd keeps an explicit "enabled" override after `launchctl enable`; what counts is that the
    // label is not disabled, as before the run.
    const std::string disabled = host.launchctl_as_console({"print-disabled", "gui/5501"}).out;
    EXPECT_EQ(disabled.find("\"ai.halcyra.agentd\" => disabled"), std::string::npos) << disabled;
    EXPECT_EQ(entries_below(host.path("/private/var/tmp/halcyra-installer-transactions/5501")), 0u);
  }
}

// What a run may change on the host, for comparison before and after a failed run: the files (as
// files_of), the labels launchd knows with whether they run, the disabled labels, and the live
// processes by executable, user and arguments.
struct HostState {
  std::map<std::string, std::string> files;
  std::multiset<std::string> jobs;
  std::set<std::string> disabled;
  std::multiset<std::string> processes;
  bool operator==(const HostState&) const = default;
};

// A process by user and arguments: a daemon that was never stopped keeps running the inode that the
// restore replaced by equal bytes, so its executable's name is no fact of the host.
std::string process_line(pid_t pid) {
  std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  return "uid=" + std::to_string(process_uid(pid)) + " " + cmdline;
}

HostState state_of(const SimulatedHost& host) {
  HostState s;
  s.files = files_of(host);
  std::istringstream list(host.launchctl_as_console({"list"}).out);
  for (std::string line; std::getline(list, line);) {
    const auto first = line.find('\t'), last = line.rfind('\t');
    if (first == std::string::npos || line.starts_with("PID")) continue;
    s.jobs.insert(line.substr(last + 1) + (line.substr(0, first) == "-" ? " stopped" : " running"));
  }
  std::istringstream disabled(host.launchctl_as_console({"print-disabled", "gui/5501"}).out);
  for (std::string line; std::getline(disabled, line);) {
    const auto open = line.find('"'), close = line.rfind('"');
    if (open != close && line.ends_with("=> disabled")) s.disabled.insert(line.substr(open + 1, close - open - 1));
  }
  for (pid_t pid : processes_of_host(host.root())) {
    if (pid != host.launchd_pid()) s.processes.insert(process_line(pid));
  }
  return s;
}

std::ostream& operator<<(std::ostream& out, const HostState& s) {
  for (const auto& [path, facts] : s.files) {
    out << "file " << path << " " << facts.substr(0, facts.find(' ', facts.find(' ') + 1)) << " "
        << std::hash<std::string>{}(facts) << "\n";
  }
  for (const auto& j : s.jobs) out << "job " << j << "\n";
  for (const auto& d : s.disabled) out << "disabled " << d << "\n";
  for (const auto& p : s.processes) out << "process " << p << "\n";
  return out;
}

// Later runs over a Mac whose Wisp an earlier run switched to its own runtime: the Wisp's job keeps
// its definition and is restarted onto each run's binary (the same release, then a newer one), the
// roster is left as the switch wrote it, and nothing of the old shared runtime comes back.
TEST(PackageRunTest, LaterRunsRestartTheSwitchedWispOntoTheirBinary) {
  HALCYRA_REQUIRE_ROOT();
  HostWithRelease fixture;
  SimulatedHost& host = fixture.host;
  host.scenario("launchd-throttle-seconds", "0");
  const std::string home = host.home("alice");
  const std::string agentd = home + "/.local/bin/halcyra-agentd";
  adopt_wisp(host, fixture.release);
  const auto install = [&](const ReleaseFixture& release) {
    return host.run_installer({"--macos-pkg-postinstall", "--manifest-file", release.manifest_path()});
  };
  const HostRun first = install(fixture.release);
  ASSERT_EQ(first.status, 0) << first.err << "\n" << first.out;
  const std::string roster = read_file(home + "/.halcyra/wisps.json");
  const std::string replacement = read_file(home + "/Library/LaunchAgents/ai.halcyra.agentd.w1.plist");
  const pid_t first_serve = serve_pid(host);
  ASSERT_GT(first_serve, 0);

  ReleaseFixture newer(ReleaseOptions{.version = "1.3.0"});
  for (const ReleaseFixture* release : {&fixture.release, &newer}) {
    SCOPED_TRACE(release->options().version);
    const pid_t before = serve_pid(host);
    const HostRun run = install(*release);
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    const pid_t serve = serve_pid(host);
    ASSERT_GT(serve, 0);
    EXPECT_NE(serve, before) << "the Wisp's job was restarted onto the run's binary";
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(serve) + "/exe").string(), agentd);
    EXPECT_EQ(read_file(agentd), read_file(release->agentd_path()));
    const auto status = nlohmann::json::parse(read_file(home + "/.halcyra/wisps/w1/agentd-serve.json"));
    EXPECT_EQ(status["binary_sha256"], release->agentd_sha256());
    EXPECT_EQ(read_file(home + "/.halcyra/wisps.json"), roster);
    EXPECT_EQ(read_file(home + "/Library/LaunchAgents/ai.halcyra.agentd.w1.plist"), replacement);
    EXPECT_NE(host.launchctl_as_console({"print", "gui/5501/ai.halcyra.agentd"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(home + "/Library/LaunchAgents/ai.halcyra.agentd.plist"));
    EXPECT_EQ(entries_below(host.path("/private/var/tmp/halcyra-installer-transactions/5501")), 0u);
  }

  // An upgrade that fails after the restart: the Wisp's job runs the restored binary again, from its
  // definition as it was, and every file is as before (the daemon's own pid record and log aside).
  const auto state = [&] {
    HostState s = state_of(host);
    const std::string log = home + "/.halcyra/wisps/w1/logs/agentd.log";  // and its temporary name
    std::erase_if(s.files, [&](const auto& f) { return f.first.starts_with(log); });
    return s;
  };
  const HostState before = state();
  ReleaseFixture broken(ReleaseOptions{.version = "1.4.0"});
  host.misbehave("spctl-assess", 1, "", "injected failure");
  const HostRun failed = install(broken);
  host.clear_scenario("spctl-assess");
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_EQ(state(), before);
  const auto status = nlohmann::json::parse(read_file(home + "/.halcyra/wisps/w1/agentd-serve.json"));
  EXPECT_EQ(status["binary_sha256"], newer.agentd_sha256());
  EXPECT_EQ(status["pid"], serve_pid(host));
}

// The scenario name through which a stand-in call can be made to fail; "" for the wrappers.
std::string misbehaviour_key(const nlohmann::json& call) {
  const std::string tool = call["tool"];
  const auto& argv = call["argv"];
  const std::string first = argv.empty() ? "" : argv[0].get<std::string>();
  if (tool == "launchctl") return "launchctl-" + first;
  if (tool == "codesign") {
    for (const auto& a : argv) {
      if (a == "-d") return "codesign-display";
    }
    return "codesign-verify";
  }
  if (tool == "spctl") return "spctl-assess";
  if (tool == "syspolicy_check") return "syspolicy_check-distribution";
  if (tool == "xcrun") return "xcrun-stapler";
  if (tool == "plutil") return "plutil-extract";
  if (tool == "ditto") return "ditto-x";
  if (tool == "lsof" || tool == "scutil" || tool == "dscl") return tool;
  if (tool.starts_with("halcyra-agentd")) {
    return "agentd-" + first + (first == "legacy-runtime" && argv.size() > 1 ? "-" + argv[1].get<std::string>() : "");
  }
  if (tool == "Halcyra") return "desktop";
  return {};  // sudo, env: they pass the command on
}

// Size: HALCYRA_PACKAGE_RUN_SWEEP=soak fails every single call of a good run in turn; the plain run
// fails the first call of each tool and verb.
bool soak() {
  const char* v = std::getenv("HALCYRA_PACKAGE_RUN_SWEEP");
  return v != nullptr && std::string_view(v) == "soak";
}

// Prepares the host as an older install left it: the shared LaunchAgent running an older agentd.
void older_shared_runtime(const SimulatedHost& host, const ReleaseFixture& older) {
  const std::string home = host.home("alice");
  host.user_dirs({".local", ".local/bin"});
  host.user_file(home + "/.local/bin/halcyra-agentd", read_file(older.agentd_path()), 0755);
  JobPlist job;
  job.label = "ai.halcyra.agentd";
  job.arguments = {home + "/.local/bin/halcyra-agentd", "serve"};
  job.keep_alive = true;
  const std::string plist = install_agent_plist(host, job);
  const HostRun boot = host.launchctl_as_console({"bootstrap", "gui/5501", plist});
  ASSERT_EQ(boot.status, 0) << boot.err;
  ASSERT_TRUE(eventually([&] {
    return print_field(host.launchctl_as_console({"print", "gui/5501/ai.halcyra.agentd"}).out, "state") == "running";
  }));
}

// Each call the package run makes to a host tool fails once, in turn, over a Mac where an older
// shared runtime runs: the run ends with the step's error and exit status and the host is exactly
// as before (files, launchd's jobs and disabled labels, processes); a step whose failure the run
// tolerates leaves a complete install instead.
TEST(PackageRunTest, EveryHostStepFailingOnceRollsTheHostBackExactly) {
  HALCYRA_REQUIRE_ROOT();
  struct Outcome {
    int status;
    std::string message;  // a fragment of standard error; the whole install succeeds when status is 0
  };
  const std::string failed = "halcyra-installer-core: macOS package executor failed during ";
  const std::map<std::string, Outcome> expected = {
      {"scutil", {1, "halcyra-installer-core: macOS console-user resolution failed (dynamic_store_probe): injected"}},
      {"dscl", {1, "halcyra-installer-core: macOS console-user resolution failed (directory_service_probe): injected"}},
      {"codesign-verify", {1, failed + "agentd_codesign: "}},
      {"launchctl-asuser", {1, failed + "agentd_bootstrap: "}},
      {"agentd-bootstrap", {1, failed + "agentd_bootstrap: "}},
      {"launchctl-print", {1, failed + "service_probe: launchctl print failed with exit code Some(1): injected"}},
      {"launchctl-print-disabled",
       {1, failed + "service_enabled_probe: launchctl print-disabled failed with exit code Some(1): injected"}},
      {"agentd-legacy-runtime-inspect", {1, failed + "service_retirement_inspect: "}},
      {"launchctl-bootout", {1, failed + "service_bootout: "}},
      {"launchctl-disable", {1, failed + "service_retirement_disable: "}},
      {"agentd-legacy-runtime-retire", {1, failed + "service_retirement_archive: "}},
      {"agentd-claude-code-push-setup", {0, "[halcyra-installer] claude code task notifications were not connected: "}},
      {"ditto-x", {1, failed + "desktop_extract: "}},
      {"spctl-assess", {1, failed + "desktop_gatekeeper: "}},
      {"syspolicy_check-distribution", {1, failed + "desktop_distribution_assessment: "}},
      {"plutil-extract", {1, failed + "desktop_executable_probe: "}},
      {"codesign-display", {1, failed + "desktop_codesign_identity: injected failure"}},
      {"launchctl-list", {1, failed + "install_launch_purge: launchctl list failed: injected failure"}},
      {"launchctl-bootstrap", {1, failed + "desktop_launch: injected failure"}},
      {"desktop", {1, "desktop_launch"}},
      {"lsof", {0, ""}},  // the executable probe of the launched Desktop is tried again
  };
  ReleaseFixture older(ReleaseOptions{.version = "1.1.0"});
  ReleaseFixture release;

  std::vector<std::pair<std::string, unsigned>> cases;  // (key, calls that behave first)
  {
    SimulatedHost host;
    host.scenario("launchd-throttle-seconds", "0");
    older_shared_runtime(host, older);
    const std::size_t setup_calls = host.calls().size();
    const HostRun good = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", release.manifest_path()});
    ASSERT_EQ(good.status, 0) << good.err;
    std::map<std::string, unsigned> seen;
    const auto calls = host.calls();
    for (std::size_t i = setup_calls; i < calls.size(); ++i) {
      const std::string key = misbehaviour_key(calls[i]);
      if (key.empty()) continue;
      const unsigned n = seen[key]++;
      if (n == 0 || soak()) cases.emplace_back(key, n);
    }
    // The table names exactly the steps a good run takes: a step the run stopped calling, or one it
    // started calling, would otherwise drop out of the sweep or fail it without a stated outcome.
    std::vector<std::string> unexpected_steps, missing_steps;
    for (const auto& [key, n] : seen) {
      if (!expected.contains(key)) unexpected_steps.push_back(key);
    }
    for (const auto& [key, outcome] : expected) {
      if (!seen.contains(key)) missing_steps.push_back(key);
    }
    EXPECT_EQ(unexpected_steps, std::vector<std::string>{}) << "steps the run takes with no expected outcome";
    ASSERT_EQ(missing_steps, std::vector<std::string>{}) << "expected steps the run never took";
  }

  for (const auto& [key, skip] : cases) {
    SCOPED_TRACE(key + " after " + std::to_string(skip) + " good calls");
    SimulatedHost host;
    host.scenario("launchd-throttle-seconds", "0");
    older_shared_runtime(host, older);
    const HostState before = state_of(host);
    host.misbehave_calls(key, skip, 1, 1, "", "injected failure");
    const HostRun run = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", release.manifest_path()});
    host.clear_scenario(key);
    const auto found = expected.find(key);
    if (found == expected.end()) {
      ADD_FAILURE() << "no expected outcome; status " << run.status << "\n" << run.err;
      continue;
    }
    EXPECT_EQ(run.status, found->second.status) << run.err;
    EXPECT_NE(run.err.find(found->second.message), std::string::npos) << run.err;
    expect_logged_end(host, run);
    if (run.status == 0) {
      EXPECT_EQ(read_file(host.home("alice") + "/.local/bin/halcyra-agentd"), read_file(release.agentd_path()));
      continue;
    }
    // The old runtime comes back through a KeepAlive job: wait until launchd runs it again. A run
    // that got past the retirement leaves agentd's archived copy of the old plist, which equals the
    // restored plist: the rollback never deletes what agentd archived in the user's home.
    const std::string plist = host.home("alice") + "/Library/LaunchAgents/ai.halcyra.agentd.plist";
    const std::string archive = host.home("alice") + "/.halcyra/legacy-runtime-archives/";
    const auto after = [&] {
      HostState s = state_of(host);
      std::erase_if(s.files, [&](const auto& f) { return f.first.starts_with(archive) && f.second == s.files[plist]; });
      return s;
    };
    eventually([&] { return after() == before; }, std::chrono::seconds(10));
    EXPECT_EQ(after(), before);
    EXPECT_EQ(entries_below(host.path("/private/var/tmp/halcyra-installer-transactions/5501")), 0u);
  }
}

// A daemon that launchd keeps restarting, against the supervised launchd: the adopted Wisp's new
// runtime crash-loops during the install (the step error; the old LaunchAgent was not loaded, so
// nothing is restarted), and the old shared runtime crash-loops after a rollback restarted it
// (RestoredButUnhealthy: exit status 5 and the owner-detail line).
TEST(PackageRunTest, CrashLoopingRuntimeIsCaughtDuringTheInstallAndAfterARestore) {
  HALCYRA_REQUIRE_ROOT();
  {
    SCOPED_TRACE("new runtime");
    HostWithRelease fixture;
    SimulatedHost& host = fixture.host;
    host.scenario("launchd-throttle-seconds", "0");
    adopt_wisp(host, fixture.release, /*loaded=*/false);
    const auto files = files_of(host);
    host.scenario("agentd-serve-crash", "300");
    const HostRun run =
        host.run_installer({"--macos-pkg-postinstall", "--manifest-file", fixture.release.manifest_path()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("halcyra-installer-core: macOS package executor failed during service_health_crash_loop: "
                           "launchd produced 3 unhealthy process generations within 15s"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(files_of(host), files);
    EXPECT_NE(host.launchctl_as_console({"print", "gui/5501/ai.halcyra.agentd.w1"}).status, 0);
  }
  {
    SCOPED_TRACE("restored runtime");
    HostWithRelease fixture;
    SimulatedHost& host = fixture.host;
    host.scenario("launchd-throttle-seconds", "0");
    ReleaseFixture older(ReleaseOptions{.version = "1.1.0"});
    older_shared_runtime(host, older);
    host.scenario("agentd-serve-crash", "300");
    host.misbehave("spctl-assess", 1, "", "injected failure");  // after the takeover
    const HostRun run =
        host.run_installer({"--macos-pkg-postinstall", "--manifest-file", fixture.release.manifest_path()});
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_NE(run.err.find("halcyra-installer-core: We restored your previous version, but it still can't start."),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("\n[halcyra-installer owner detail] "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("launchd produced 3 unhealthy process generations within 15s"), std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(host.home("alice") + "/.local/bin/halcyra-agentd"), read_file(older.agentd_path()));
  }
}

}  // namespace
}  // namespace halcyra::testing::e2e
