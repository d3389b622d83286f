// The console user owns the files root works on, and may change any of them at any moment. At a host
// command of a whole-program flow (a fresh install, the upgrade of a Mac whose runtime a Wisp
// adopted and that has an earlier Desktop, a reinstall, an upgrade that fails at its launch and rolls
// back, and the recovery of an upgrade cut midway), the user makes one change from a table, and the
// run goes on. Whatever the change:
//   - the run ends within its deadlines (no hang);
//   - root leaves nothing of its own in the home (every entry there stays the user's), and changes
//     nothing outside the paths it documents (every other entry of the host keeps its type, owner
//     and mode, and none appears or goes);
//   - the next run (the same package, then recovery-only if that is refused) leaves no transaction
//     unfinished: a refusal is fine, a Mac no run can finish is not.
// Each cell prints one line of the table (flow × point × change: what each run ended with).
//
// Size: a seeded sample of HALCYRA_WHOLE_USER_CELLS cells (default 3; the seed from
// HALCYRA_WHOLE_SEED, printed); HALCYRA_WHOLE_SOAK=1 runs every cell; HALCYRA_WHOLE_USER_ONLY=text
// runs the cells whose "flow | point | change" holds the text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "whole/whole_host.hpp"

namespace halcyra::testing::whole {
namespace {

constexpr int kPrompt = 150;  // far above a run's own time here, far below a hang

// The flows the user races; each prepares its Mac, and its raced run is a package run unless it is
// the recovery.
enum class Flow { fresh_install, upgrade, reinstall, failed_upgrade, recovery };
const std::pair<Flow, const char*> kFlows[] = {{Flow::fresh_install, "fresh install"},
                                               {Flow::upgrade, "upgrade"},
                                               {Flow::reinstall, "reinstall"},
                                               {Flow::failed_upgrade, "failed upgrade"},
                                               {Flow::recovery, "recovery"}};

// The host commands at which the user acts, in the order the upgrade reaches them.
const char* const kPoints[] = {
    "codesign-verify",                // the agent's signature check, before any change
    "launchctl-print-disabled",       // the takeover's snapshot of launchd
    "agentd-legacy-runtime-inspect",  // the old runtime's inventory, after the backup
    "launchctl-bootstrap",            // the new job's start
    "ditto-c",                        // the earlier Desktop's archive
    "ditto-x",                        // the new Desktop's extraction
    "spctl",                          // the Desktop's assessment
};

struct Change {
  const char* what;
  // Run as root at the point, leaving objects of the user's ({home}, {root} substituted); a change
  // whose object is not there yet does nothing.
  const char* script;
  // For a change that can leave a transaction pending until the user takes it back (a folder of
  // theirs swapped for a link: root follows no link, and moving their folder aside would move their
  // data; their LaunchAgent made a FIFO or link before the takeover, which the rollback's last check
  // refuses; their agent's folder closed, so that the restored agent cannot start): how they take it
  // back, after which recovery must finish.
  const char* undo = nullptr;
};

const Change kChanges[] = {
    {"agentd FIFO",
     "a={home}/.local/bin/halcyra-agentd; [ -e $a ] || exit 0; rm -f $a && mkfifo -m 0755 $a && chown 5501:5020 $a"},
    {"agentd symlink",
     "a={home}/.local/bin/halcyra-agentd; [ -f $a ] || exit 0; mv $a $a.real && ln -s $a.real $a && "
     "chown -h 5501:5020 $a"},
    {"agentd hard link", "a={home}/.local/bin/halcyra-agentd; [ -f $a ] || exit 0; ln $a $a.second"},
    {"agentd sparse 4 TiB", "a={home}/.local/bin/halcyra-agentd; [ -f $a ] || exit 0; truncate -s 4T $a"},
    {"plist FIFO",
     "p={home}/Library/LaunchAgents/ai.halcyra.agentd.plist; [ -e $p ] || exit 0; rm -f $p && mkfifo -m 0644 $p && "
     "chown 5501:5020 $p",
     "p={home}/Library/LaunchAgents/ai.halcyra.agentd.plist; [ -p $p ] && rm -f $p; exit 0"},
    {"plist symlink",
     "p={home}/Library/LaunchAgents/ai.halcyra.agentd.plist; [ -f $p ] || exit 0; mv $p $p.real && ln -s $p.real $p && "
     "chown -h 5501:5020 $p",
     "p={home}/Library/LaunchAgents/ai.halcyra.agentd.plist; [ -L $p ] || exit 0; rm $p && mv $p.real $p"},
    {"Desktop file added",
     "d={root}/Applications/Halcyra.app/Contents; [ -d $d ] || exit 0; echo note > $d/user-note.txt && "
     "chown 5501:5020 $d/user-note.txt"},
    {"Desktop file removed",
     "f=$(find {root}/Applications/Halcyra.app/Contents -type f 2>/dev/null | sort | head -1); [ -n \"$f\" ] && rm -f \"$f\"; "
     "exit 0"},
    {"LaunchAgents symlink",
     "l={home}/Library/LaunchAgents; [ -d $l ] || exit 0; mv $l $l.real && ln -s $l.real $l && chown -h 5501:5020 $l",
     "l={home}/Library/LaunchAgents; [ -L $l ] || exit 0; rm $l && mv $l.real $l"},
    {".halcyra symlink", "h={home}/.halcyra; [ -d $h ] || exit 0; mv $h $h.real && ln -s $h.real $h && chown -h 5501:5020 $h",
     "h={home}/.halcyra; [ -L $h ] || exit 0; rm $h && mv $h.real $h"},
    {"chmod 000 .local/bin", "[ -d {home}/.local/bin ] && chmod 000 {home}/.local/bin; exit 0",
     "[ -d {home}/.local/bin ] && chmod 0700 {home}/.local/bin; exit 0"},
    {"agent unloaded", "{root}/bin/launchctl bootout gui/5501/ai.halcyra.agentd; exit 0"},
    {"roster emptied",
     "r={home}/.halcyra/wisps.json; [ -f $r ] || exit 0; "
     "printf '{\"schema_version\":2,\"default_wisp\":null,\"wisps\":[]}' > $r.user && chown 5501:5020 $r.user && "
     "mv $r.user $r"},
};

std::string substituted(std::string s, const SimulatedHost& host) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{home}", host.home("alice")},
                                   std::pair<std::string, std::string>{"{root}", host.root()}}) {
    for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, key.size(), value);
  }
  return s;
}

// The first line of a run's error, for the table.
std::string outcome(const HostRun& run) {
  if (run.timed_out) return "HUNG";
  if (run.status == 0) return "0";
  std::string line = run.err;
  // The informational lines come first; the error is the last line.
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (const auto nl = line.rfind('\n'); nl != std::string::npos) line = line.substr(nl + 1);
  const std::string prefix = "halcyra-installer-core: ";
  if (line.starts_with(prefix)) line = line.substr(prefix.size());
  if (line.size() > 260) line = line.substr(0, 260) + "…";
  return std::to_string(run.status) + " " + line;
}

// Entries of the home that are not the user's: root left something of its own there.
std::vector<std::string> not_the_users(const SimulatedHost& host) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(host.home("alice"), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid != 5501) found.push_back(it->path().string());
  }
  return found;
}

// Transactions of alice's left in the transaction area.
std::vector<std::string> pending(const SimulatedHost& host) {
  std::vector<std::string> left;
  const std::string root = host.path("/private/var/tmp/halcyra-installer-transactions/5501");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    if (e.path().filename() != "coordinator.lock") left.push_back(e.path().string());
  }
  return left;
}

// The Desktop install's own work folders in /Applications ("{kWork}XXXXXX"): a run cut midway
// leaves one for the recovery to remove; none is left once no transaction is pending.
constexpr std::string_view kWork = ".halcyra-desktop-install.";

std::vector<std::string> work_folders(const SimulatedHost& host) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(host.path("/Applications"), ec)) {
    if (e.path().filename().string().starts_with(kWork)) found.push_back(e.path().string());
  }
  return found;
}

// Every entry of the host outside the paths a run documents (the user's home, judged on its own; the
// Desktop bundle, the install's work folders and a changed bundle a rollback moved aside; the
// transaction area and the exclusion fences; the run's log; the simulated host's own state), with
// its type, owner and mode. The log's folders may
// be made by the first run.
std::map<std::string, std::string> outside_documented(const SimulatedHost& host) {
  const std::string root = host.root();
  const std::set<std::string> documented = {root + "/.testhost",
                                            root + "/.marks",
                                            host.home("alice"),
                                            root + "/Applications/Halcyra.app",
                                            root + "/private/var/tmp/halcyra-installer-transactions",
                                            root + "/private/var/tmp/halcyra-install-uninstall",
                                            root + "/Library/Logs/Halcyra"};
  const std::set<std::string> made_for_the_log = {root + "/Library", root + "/Library/Logs"};
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string leaf = it->path().filename().string();
    const bool in_applications = it->path().parent_path() == root + "/Applications";
    if (documented.contains(path) ||
        (in_applications && (leaf.starts_with(kWork) || leaf.starts_with("Halcyra.app.foreign-uid")))) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (made_for_the_log.contains(path) && S_ISDIR(st.st_mode) && st.st_uid == 0) continue;
    out[path.substr(root.size())] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                                    std::to_string(st.st_gid);
  }
  if (ec) out["(walk failed)"] = ec.message();
  return out;
}

std::vector<std::string> changed_entries(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, facts] : before) {
    const auto now = after.find(path);
    if (now == after.end()) changed.push_back(path + " gone (was " + facts + ")");
    else if (now->second != facts) changed.push_back(path + " " + facts + " -> " + now->second);
  }
  for (const auto& [path, facts] : after) {
    if (!before.contains(path)) changed.push_back(path + " appeared (" + facts + ")");
  }
  return changed;
}

struct Cell {
  Flow flow;
  const char* flow_name;
  const char* point;
  const Change* change;
};

// Cells whose runs spend the health window: the roster emptied as the upgrade starts its new job
// leaves that job serving nothing, so the new release's health check waits its whole window (300 s)
// for an answer before the run fails and rolls back, the roster with it. These cells get the bound
// of two windows (the restored release's check may wait too) and stay out of the seeded sample.
constexpr int kHealthWindows = 2 * 300 + kPrompt;
bool spends_the_health_window(const Cell& c) {
  return std::string_view(c.point) == "launchctl-bootstrap" && std::string_view(c.change->what) == "roster emptied" &&
         (c.flow == Flow::upgrade || c.flow == Flow::failed_upgrade);
}

// The Mac of the flow before its raced run, and that run's arguments.
std::vector<std::string> prepare(SimulatedHost& host, const ReleaseFixture& release, const ReleaseFixture& older,
                                 Flow flow) {
  const std::vector<std::string> package = package_run(release.manifest_path());
  switch (flow) {
    case Flow::fresh_install: return package;
    case Flow::upgrade:
    case Flow::failed_upgrade:
      adopted_wisp_mac(host, release);
      earlier_desktop(host);
      return package;
    case Flow::reinstall: {
      const HostRun first = host.run_installer(package, {}, kPrompt);
      EXPECT_EQ(first.status, 0) << first.err;
      return package;
    }
    case Flow::recovery: {
      const HostRun old = host.run_installer(package_run(older.manifest_path()), {}, kPrompt);
      EXPECT_EQ(old.status, 0) << old.err;
      static const int midway = [&] {
        SimulatedHost probe;
        probe.scenario("launchd-throttle-seconds", "0");
        EXPECT_EQ(probe.run_installer(package_run(older.manifest_path()), {}, kPrompt).status, 0);
        return points_of_run(probe, package) / 2;
      }();
      const HostRun cut = run_cut_at(host, package, midway);
      EXPECT_EQ(cut.status, kCutStatus) << cut.err;
      EXPECT_EQ(settle(host), std::vector<std::string>{});
      return recovery_run(release.manifest_path());
    }
  }
  return package;
}

void sweep_cell(const ReleaseFixture& release, const ReleaseFixture& older, const Cell& cell) {
  SCOPED_TRACE(std::string(cell.flow_name) + " × " + cell.point + " × " + cell.change->what);
  SimulatedHost host;
  host.scenario("launchd-throttle-seconds", "0");
  const std::vector<std::string> raced = prepare(host, release, older, cell.flow);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto outside = outside_documented(host);
  // The failed upgrade's launch fails after the exchange: launchd will not list the user's jobs.
  if (cell.flow == Flow::failed_upgrade) host.misbehave("launchctl-list", 1, "", "injected failure");
  // launchctl runs as the user, who cannot remove the root-owned setting: a marker in a folder both
  // can write keeps the change to one, and tells that the point was reached.
  const std::string marks = host.root() + "/.marks";
  std::filesystem::create_directory(marks);
  std::filesystem::permissions(marks, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const std::string marker = marks + "/changed";
  const std::string script =
      "[ -e " + marker + " ] && exit 0; touch " + marker + "; " + substituted(cell.change->script, host);
  const nlohmann::json hook = {{"run", {"/bin/sh", "-c", script}}, {"once", true}};
  host.scenario(cell.point, hook.dump());

  const int prompt = spends_the_health_window(cell) ? kHealthWindows : kPrompt;
  const HostRun first = host.run_installer(raced, {}, prompt);
  const bool reached = std::filesystem::exists(marker);
  host.clear_scenario(cell.point);
  host.clear_scenario("launchctl-list");
  EXPECT_FALSE(first.timed_out) << first.err;
  EXPECT_EQ(settle(host), std::vector<std::string>{});
  EXPECT_EQ(not_the_users(host), std::vector<std::string>{}) << first.err;

  const HostRun next = host.run_installer(package_run(release.manifest_path()), {}, prompt);
  EXPECT_FALSE(next.timed_out) << next.err;
  std::string recovered_outcome = "-";
  if (next.status != 0) {
    const HostRun recovered = host.run_installer(recovery_run(release.manifest_path()), {}, kPrompt);
    EXPECT_FALSE(recovered.timed_out) << recovered.err;
    recovered_outcome = outcome(recovered);
  }
  EXPECT_EQ(settle(host), std::vector<std::string>{});
  std::string undone = "";
  if (!pending(host).empty() && cell.change->undo != nullptr) {
    // The refusal names the path, or (their agent's folder closed to launchd) says that the restored
    // release cannot start.
    EXPECT_TRUE(next.err.find("this path is a symlink") != std::string::npos ||
                next.err.find("ai.halcyra.agentd.plist") != std::string::npos ||
                next.err.find("We restored your previous version, but it still can't start.") != std::string::npos)
        << next.err;
    const HostRun undo = run_process({"/bin/sh", "-c", substituted(cell.change->undo, host)}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    const HostRun recovered = host.run_installer(recovery_run(release.manifest_path()), {}, kPrompt);
    EXPECT_FALSE(recovered.timed_out) << recovered.err;
    undone = " | after the user's undo, recovery: " + outcome(recovered);
    EXPECT_EQ(settle(host), std::vector<std::string>{});
  }
  EXPECT_EQ(pending(host), std::vector<std::string>{}) << "no run can finish the Mac: " << next.err;
  EXPECT_EQ(not_the_users(host), std::vector<std::string>{});
  EXPECT_EQ(changed_entries(outside, outside_documented(host)), std::vector<std::string>{});
  if (pending(host).empty()) {
    EXPECT_EQ(work_folders(host), std::vector<std::string>{});
  }
  std::cout << "[ cell ] " << cell.flow_name << " | " << cell.point << " | " << cell.change->what << " | "
            << (reached ? "" : "(point not reached) ") << "first: " << outcome(first) << " | next: " << outcome(next)
            << " | recovery: " << recovered_outcome << undone << std::endl;
}

TEST(HostileUser, WhateverTheUserChangesAtAHostCommandTheRunEndsAndTheMacStaysFinishable) {
  HALCYRA_REQUIRE_ROOT();
  std::vector<Cell> cells;
  for (const auto& [flow, name] : kFlows) {
    for (const char* point : kPoints) {
      for (const Change& change : kChanges) cells.push_back({flow, name, point, &change});
    }
  }
  // HALCYRA_WHOLE_USER_ONLY: the cells whose "point | change" holds this text, all of them.
  if (const char* only = std::getenv("HALCYRA_WHOLE_USER_ONLY"); only != nullptr && *only != '\0') {
    std::erase_if(cells, [&](const Cell& c) {
      return (std::string(c.flow_name) + " | " + c.point + " | " + c.change->what).find(only) == std::string::npos;
    });
  } else if (!soak()) {
    const auto seed = static_cast<std::uint64_t>(env_int(
        "HALCYRA_WHOLE_SEED", static_cast<int>(std::chrono::system_clock::now().time_since_epoch().count() & 0x7fffffff)));
    const auto n = static_cast<std::size_t>(env_int("HALCYRA_WHOLE_USER_CELLS", 3));
    std::cout << "[ whole    ] HALCYRA_WHOLE_SEED=" << seed << " HALCYRA_WHOLE_USER_CELLS=" << n << "\n";
    std::mt19937_64 rng(seed);
    // Cells that wait out the health window would take a quarter of an hour each.
    std::erase_if(cells, spends_the_health_window);
    std::shuffle(cells.begin(), cells.end(), rng);
    cells.resize(std::min(n, cells.size()));
  }
  ReleaseFixture older(ReleaseOptions{.version = "1.2.2"});
  ReleaseFixture release;
  for (const Cell& cell : cells) {
    sweep_cell(release, older, cell);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace halcyra::testing::whole
