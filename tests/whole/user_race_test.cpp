// The console user acting on their own installation while a package run is at a host step (the
// stand-in tool runs the user's action at that call). The run must notice, fail, and roll back
// exactly: the host ends as it was before the run with the user's change kept, never overwritten,
// and nothing of the run left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "whole/whole_host.hpp"

namespace halcyra::testing::whole {
namespace {

struct Race {
  const char* what;
  const char* step;  // the stand-in call at which the user acts
  // The user's action, a shell script; {root} is the host's root, {home} the user's home.
  const char* script;
  const char* error;  // the race error the run ends with
  bool desktop_installed = false;  // the Mac has an earlier Desktop (earlier_desktop)
};

// The roster edited before any launchd change, at the agent's signature check.
const Race kRaces[] = {
    {"roster edited", "codesign-verify",
     "printf '{\"schema_version\":2,\"default_wisp\":null,\"wisps\":[]}' > {home}/.halcyra/wisps.json.user && "
     "chown 5501:5020 {home}/.halcyra/wisps.json.user && mv {home}/.halcyra/wisps.json.user {home}/.halcyra/wisps.json",
     "macOS package executor failed during adopted_runtime_prepare: the saved Wisp roster does not identify the "
     "adopted runtime as its default"},
    // The roster edited after the switch wrote it, at the Desktop's assessment (the Wisp handed to
    // another label): the switch no longer stands, and the rollback keeps the user's roster rather
    // than putting the saved one over it.
    {"roster edited after the switch", "spctl",
     "printf '{\"schema_version\":2,\"default_wisp\":\"w1\",\"wisps\":[{\"wisp_id\":\"w1\",\"data_dir\":"
     "\"{home}/.halcyra/wisps/w1\",\"service_label\":\"ai.halcyra.agentd.mine\",\"service_managed\":true}]}' "
     "> {home}/.halcyra/wisps.json.user && "
     "chown 5501:5020 {home}/.halcyra/wisps.json.user && mv {home}/.halcyra/wisps.json.user {home}/.halcyra/wisps.json",
     "macOS package executor failed during adopted_runtime_activate: the adopted Wisp disappeared during the "
     "runtime switch"},
    // The old LaunchAgent unloaded by the user after its snapshot, when agentd is asked for the old
    // runtime's inventory: the takeover sees launchd's state changed and touches nothing more.
    {"old agent unloaded in the backup", "launchctl-print-disabled",
     "{root}/bin/launchctl bootout gui/5501/ai.halcyra.agentd",
     "macOS package executor failed during service_takeover_race: LaunchAgent loaded or enabled state changed after "
     "the durable backup snapshot"},
    {"old agent unloaded after the backup", "agentd-legacy-runtime-inspect",
     "{root}/bin/launchctl bootout gui/5501/ai.halcyra.agentd",
     "macOS package executor failed during service_takeover_race: LaunchAgent loaded or enabled state changed after "
     "the durable backup snapshot"},
    // The Desktop swapped for a copy of itself (a new directory) while the run archives it: the
    // publication's exchange finds another directory than the one it snapshotted, puts it back, and
    // the rollback keeps the user's copy, which is what the backup archived.
    {"Desktop replaced by hand", "ditto-c",
     "cp -Rp {root}/Applications/Halcyra.app {root}/Applications/Halcyra.user && "
     "rm -rf {root}/Applications/Halcyra.app && mv {root}/Applications/Halcyra.user {root}/Applications/Halcyra.app",
     "canonical Desktop changed after backup and before atomic exchange", true},
};

std::string script_for(const SimulatedHost& host, const Race& race) {
  std::string s = race.script;
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{home}", host.home("alice")},
                                   std::pair<std::string, std::string>{"{root}", host.root()}}) {
    for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, key.size(), value);
  }
  return s;
}

void PrintTo(const Race& r, std::ostream* os) { *os << r.what << " at " << r.step; }

class UserRace : public ::testing::TestWithParam<Race> {};

TEST_P(UserRace, TheRunFailsAndRollsBackKeepingTheUsersChange) {
  HALCYRA_REQUIRE_ROOT();
  const Race& race = GetParam();
  ReleaseFixture release;
  // The host as it must end: before the run, with only the user's change made.
  HostState expected;
  {
    SimulatedHost reference;
    reference.scenario("launchd-throttle-seconds", "0");
    adopted_wisp_mac(reference, release);
    if (race.desktop_installed) earlier_desktop(reference);
    ASSERT_FALSE(HasFatalFailure());
    const HostRun user = run_process({"/bin/sh", "-c", script_for(reference, race)}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(user.status, 0) << user.err;
    expected = without_fences(state_of(reference));
  }
  SimulatedHost host;
  host.scenario("launchd-throttle-seconds", "0");
  adopted_wisp_mac(host, release);
  if (race.desktop_installed) earlier_desktop(host);
  ASSERT_FALSE(HasFatalFailure());
  const nlohmann::json hook = {{"run", {"/bin/sh", "-c", script_for(host, race)}}, {"once", true}};
  host.scenario(race.step, hook.dump());
  const HostRun run = host.run_installer(package_run(release.manifest_path()), {}, 300);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find(race.error), std::string::npos) << run.err;
  EXPECT_EQ(settle(host), std::vector<std::string>{});
  HostState state = without_fences(state_of(host));
  // A run that got past the retirement leaves agentd's archived copy of the old plist, equal to the
  // restored one: the rollback never deletes what agentd archived in the user's home.
  const std::string plist = "file " + host.home("alice").substr(host.root().size()) +
                            "/Library/LaunchAgents/ai.halcyra.agentd.plist";
  std::erase_if(state, [&](const auto& kv) {
    return kv.first.find("/.halcyra/legacy-runtime-archives/") != std::string::npos && state.contains(plist) &&
           kv.second == state.at(plist);
  });
  EXPECT_EQ(state, expected) << run.err << "\n" << difference(expected, state);
}

INSTANTIATE_TEST_SUITE_P(Races, UserRace, ::testing::ValuesIn(kRaces), [](const ::testing::TestParamInfo<Race>& p) {
  std::string name = std::string(p.param.what) + "_at_" + p.param.step;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

}  // namespace
}  // namespace halcyra::testing::whole
