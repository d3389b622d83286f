// A simulated macOS host for end-to-end runs: a rooted tree in a temporary directory with real
// owners and modes (homes, /dev/console, /Applications, /private/var/tmp), the stand-in macOS tools
// linked at their host paths, a running launchd supervisor, a user database and a console session.
// Every process the host starts is ended when it is destroyed; a process that outlives it fails the
// test. Needs root (CI is root).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "testhost/power_log.hpp"

namespace halcyra::testing {

struct HostUser {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::string> aliases;  // further RecordName values that dscl reports
};

// One finished child process.
struct HostRun {
  int status = -1;  // exit status, or -1 when a signal ended it (or the time limit)
  std::string out;
  std::string err;
  bool timed_out = false;
};

// The macOS release a host simulates, and what differs between releases: /usr/bin/syspolicy_check
// ships from 14; `launchctl print-disabled` prints true/false up to 12; com.apple.provenance is
// added from 13. Developer tools are absent unless asked for, as on a Mac bought in a shop (xcrun
// then fails for every tool).
struct HostProfile {
  int macos = 15;
  bool developer_tools = false;
  // Every supported release, oldest first.
  static std::vector<int> releases() { return {11, 12, 13, 14, 15, 26}; }
  // HALCYRA_TESTHOST_MACOS picks the release of every host a test makes without naming one.
  static HostProfile current();
};

class SimulatedHost {
 public:
  // The console user of a fresh host: "alice", uid 5501, gid 5020 (no passwd entry needed).
  static HostUser default_console_user() { return {"alice", 5501, 5020, {}}; }

  explicit SimulatedHost(HostUser console = default_console_user(), HostProfile profile = HostProfile::current());
  ~SimulatedHost();
  SimulatedHost(const SimulatedHost&) = delete;
  SimulatedHost& operator=(const SimulatedHost&) = delete;

  const std::string& root() const { return root_.path(); }
  // A host path under the root: path("/Applications") is "{root}/Applications".
  std::string path(std::string_view absolute) const { return root() + std::string(absolute); }
  std::string home(std::string_view name) const { return path("/Users/" + std::string(name)); }
  // A file as the console user made it: owned by the user with exactly `mode` (missing parents are
  // created, root's); and directories below the user's home, the user's, mode 0700.
  void user_file(const std::string& path, std::string_view bytes, mode_t mode) const;
  void user_dirs(const std::vector<std::string>& relative_to_home) const;
  const HostUser& console_user() const { return console_; }
  const HostProfile& profile() const { return profile_; }

  // Extended attributes (Linux "user." attributes stand for the macOS ones): what the host's files
  // carry, and the marks of a download on every entry below `path` (com.apple.quarantine, and
  // com.apple.provenance from macOS 13), as a browser leaves them on an app the user fetched.
  static std::map<std::string, std::string> xattrs(const std::string& path);
  void mark_downloaded(const std::string& path) const;
  // Adds a user with a real home directory owned by its uid and gid.
  void add_user(const HostUser& user);
  // Who is logged in at the console: the dynamic store's answer and the owner of /dev/console.
  // `sessions` replaces the one completed on-console session that a login gives.
  void set_console(const HostUser& user, std::optional<nlohmann::json> sessions = std::nullopt);

  // The dynamic store's proxy settings ("scutil --proxy"): members in order, as the Mac prints them
  // ("HTTPSEnable": 1, "HTTPSProxy": "proxy.example", "ExceptionsList": [...]). A fresh host has a
  // Mac's defaults: no proxy, the exceptions "*.local" and "169.254/16".
  void set_proxy(const nlohmann::ordered_json& settings);

  // A scenario setting: a file in the host's scenario directory that a stand-in reads.
  void scenario(std::string_view name, std::string_view text);
  void clear_scenario(std::string_view name);
  // Makes one tool (optionally one verb of it: "launchctl-print", "codesign-verify") print these
  // texts and exit with `exit`, or hang until killed.
  void misbehave(std::string_view tool_verb, int exit, std::string_view out = {}, std::string_view err = {},
                 bool hang = false);
  // As misbehave, for calls number skip+1 to skip+times of that tool (or verb) only; the others
  // behave. The count covers every user's calls.
  void misbehave_calls(std::string_view tool_verb, unsigned skip, unsigned times, int exit, std::string_view out = {},
                       std::string_view err = {});

  // The installer's test program with this host's layout. `env` adds "NAME=value" entries to
  // PATH, LC_ALL, HOME (the console user's home unless given) and the root variable.
  HostRun run_installer(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        int time_limit_seconds = 120) const;
  // A stand-in tool at its host path ("/bin/launchctl", ...), run as root or as `uid`.
  HostRun tool(std::string_view host_path, const std::vector<std::string>& args,
               std::optional<std::uint32_t> uid = std::nullopt, std::string_view stdin_text = {}) const;
  // launchctl as the product runs it: "asuser {uid} /usr/bin/sudo -H -u {name} -- /bin/launchctl ...".
  HostRun launchctl_as_console(const std::vector<std::string>& args) const;

  // Every stand-in call so far, oldest first: {"tool", "argv", "uid", "euid", "gid", "pid", "home"}.
  std::vector<nlohmann::json> calls() const;

  // Restarts the launchd supervisor (its jobs end; enabled/disabled state persists on disk).
  void restart_launchd();

  // A power cut, in three steps around the test's model of the disk. open_power_log(): from now on
  // every process of the host records its syncs (testhost/power_log.hpp). power_off(): every
  // process of the host ends at once (launchd, its jobs, anything else running under the root) and
  // what only memory held goes with them; returns the log's records up to the cut and removes the
  // log. boot(): launchd starts again and the console user logs in, which bootstraps every property
  // list in their ~/Library/LaunchAgents, as a login does (launchd skips a disabled label).
  void open_power_log() const;
  std::vector<testhost::power_log::Record> power_off();
  void boot();
  pid_t launchd_pid() const { return launchd_pid_; }

  // The multi-call binary (for copies that become agentd or a Desktop executable).
  static std::string testhost_binary();

 private:
  void build_tree();
  void write_users();
  void start_launchd();
  void stop_launchd();
  void end_leaked_processes();

  TempDir root_;
  HostUser console_;
  HostProfile profile_;
  std::vector<HostUser> users_;
  pid_t launchd_pid_ = -1;
};

// Runs argv[0] (an absolute path) with exactly `env`, standard input from `stdin_text`, in a new
// process group that is killed when the time limit passes.
HostRun run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::string_view stdin_text = {}, std::optional<std::uint32_t> uid = std::nullopt,
                    std::optional<std::uint32_t> gid = std::nullopt, int time_limit_seconds = 60);

// Pids of live processes whose environment carries the root variable for `root`.
std::vector<pid_t> processes_of_host(const std::string& root);

// A Mac whose shared runtime a Wisp adopted, as an earlier release left it: `agentd_bytes` as
// ~/.local/bin/halcyra-agentd, the roster naming "w1" as its default (the record's members after the
// usual ones set from `record_members`), agentd's inventory recording the adoption, and the old shared
// LaunchAgent ai.halcyra.agentd (KeepAlive, running `serve`), not yet loaded.
struct AdoptedWispMac {
  nlohmann::ordered_json roster;  // as written
  std::string agentd;
  std::string plist;
};
AdoptedWispMac plant_adopted_wisp(const SimulatedHost& host, std::string_view agentd_bytes,
                                  const nlohmann::ordered_json& record_members = nlohmann::ordered_json::object());

}  // namespace halcyra::testing
