// What the whole-program tests share: the installer's test program started and ended from outside,
// and the state of a simulated host as one comparable value, so "fully at the new release" and
// "exactly as before" are each one equality.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/release_fixture.hpp"
#include "support/simulated_host.hpp"

namespace halcyra::testing::whole {

// Exit status of a run of the test program cut at a durability point.
inline constexpr int kCutStatus = 77;

// Everything a run may change, keyed by what it is; the host's root is written "{root}" so states of
// two hosts compare. Regular files and links of the home, /Applications and /private/var/tmp (owner,
// mode, bytes; the fence's generation and a serving agentd's pid left out), every directory in the
// home that its user does not own, the user's launchd jobs and disabled database, and the host's
// processes other than launchd.
using HostState = std::map<std::string, std::string>;
HostState state_of(const SimulatedHost& host);
// The state with the Desktop app that an earlier install launched quit, and its launch job gone: a
// run's own launch first stops every earlier install's launch job, and a rollback after that
// restores the earlier release's files but does not start its app again. With definition_kept, the
// earlier job's property list is still there (a run cut inside the purge, before it removed it).
HostState with_the_desktop_quit(HostState s, bool definition_kept = false);
// The states a host at `before` may be in after a run was cut and its transaction rolled back, or a
// run refused: "as before", and, where an earlier install's Desktop was running, that Desktop quit
// (by the run's launch, which stops every earlier install's launch job, or by the run itself before
// it replaced the bundle) or opened again by the rollback that put its bundle back: then it runs as
// an app LaunchServices opened, and the earlier launch job is ended, gone, or gone with its
// property list kept (a run cut inside the launch's purge).
std::vector<std::pair<std::string, HostState>> as_before_states(const HostState& before);
// The state without the exclusion fence's lock files: they stay once made, by design, so a run that
// was refused or rolled back may have added one.
HostState without_fences(HostState s);
// The state as a host after a killed run is judged: without the fence's lock files, and without the
// console user's coordinator lock, an empty file that a run killed while holding it leaves behind
// and that the next run to take the lock unlinks on release. Neither holds any state.
HostState judged(HostState s);
// The entries that differ, one a line, for a failure message.
std::string difference(const HostState& a, const HostState& b);
// Whether `state` equals one of the named `expected` states; `report` gets how it differs from each
// that it does not equal.
bool matches_one(const HostState& state, const std::vector<std::pair<std::string, HostState>>& expected,
                 std::string& report);

// The package run of `manifest` or the recovery-only run of it.
std::vector<std::string> package_run(const std::string& manifest);
std::vector<std::string> recovery_run(const std::string& manifest);

// The test program started in a process group of its own, not waited for; its standard output and
// error go to `output` when given.
pid_t start_installer(const SimulatedHost& host, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& output = {});
// Waits for a started run (bounded generously; a run past it is killed and reported as -1).
HostRun wait_installer(pid_t pid, int time_limit_seconds = 300);

// A run that reports its number of durability points; fails the test unless it exits with `status`.
int points_of_run(const SimulatedHost& host, const std::vector<std::string>& args, int status = 0);
// A run cut at its n-th durability point: its exit status (kCutStatus when the cut was reached).
HostRun run_cut_at(const SimulatedHost& host, const std::vector<std::string>& args, int n);

// Processes of the host other than its launchd supervisor and the jobs it runs: the installer, a
// host command, or anything they started that outlived them. Zombies have ended and do not count.
std::vector<std::string> strays(const SimulatedHost& host);
// Waits (bounded generously) until the host has no stray process; returns those left.
std::vector<std::string> settle(const SimulatedHost& host);

// A Mac whose shared runtime a Wisp adopted: the old agent under the old shared label, running from
// alice's LaunchAgent and serving, and the roster naming the Wisp (fatal failures on the way).
void adopted_wisp_mac(const SimulatedHost& host, const ReleaseFixture& release);
// An earlier Desktop in /Applications, alice's as an install leaves it: sealed by the release's
// team, but not the release's own bundle, so a run backs it up and replaces it.
void earlier_desktop(const SimulatedHost& host);

// What is wrong with the root-owned run log after a host's runs, one finding a line: a record that
// is not one whole JSON object with its event (a kill or cut must never leave half a record, nor
// break the next run's), a log past its bound, or a last record that is not the end of a run (the
// last run of every sweep ends by itself).
std::vector<std::string> run_log_faults(const SimulatedHost& host);

// The size knobs: HALCYRA_WHOLE_SOAK=1 sweeps every point and more kills.
bool soak();
int env_int(const char* name, int fallback);

}  // namespace halcyra::testing::whole
