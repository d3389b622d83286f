// The LaunchAgent takeover and its rollback over a real private directory, a real home with real
// owners and modes, and the simulated Mac's launchd and agentd: the marker state table, the race
// between the snapshot and the takeover, the backup refusals, the saved-mode reader, and the exact
// restore of a previously loaded and disabled agent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "os/fs/managed_root.hpp"
#include "macos/service/launch_agent_service.hpp"
#include "macos/launchd/launchctl.hpp"
#include "macos/service/runtime_retirement.hpp"
#include "service_rig.hpp"
#include "support/private_dir.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;
using testing::detail;
using testing::Rig;
using testing::ServiceHost;


// Each row pairs a marker text with either the mode it must yield or the exact error detail.
// Surrounding whitespace and a leading plus are tolerated, and digits are read in base 8, so "644"
// gives 0644 (420 decimal). "0755" parses well but is refused because only 0600 and 0644 are
// accepted, while "0689" fails earlier since 8 is not an octal digit.
TEST(LaunchAgentMarkers, SavedModeIsOctalWithTwoAcceptedValues) {
  const std::vector<std::pair<std::string, std::variant<std::uint32_t, std::string>>> cases = {
      {"644", 0644u},
      {" 0600 \n", 0600u},
      {"+0644\n", 0644u},
      {"0755\n", "unsupported saved LaunchAgent mode 0755"},
      {"0\n", "unsupported saved LaunchAgent mode 0000"},
      {"  \n", "cannot parse integer from empty string"},
      {"0689", "invalid digit found in string"},
      {"-644", "invalid digit found in string"},
      {"777777777777", "number too large to fit in target type"},
  };
  for (const auto& [text, want] : cases) {
    auto mode = parse_saved_mode(text);
    // The alternative held by the variant selects the expectation: a number means the parse must
    // succeed, a string means it must fail with that detail.
    if (const auto* value = std::get_if<std::uint32_t>(&want)) {
      ASSERT_TRUE(mode) << text << ": " << mode.error().message();
      EXPECT_EQ(*mode, *value) << text;
    } else {
      ASSERT_FALSE(mode) << text;
      // Parse failures and unsupported values share one step, so only the detail tells them apart.
      EXPECT_EQ(mode.error().step(), "service_rollback_mode");
      EXPECT_EQ(detail(mode.error()), std::get<std::string>(want)) << text;
    }
  }
  // The literal is split because a hex escape takes every hex digit that follows; unsplit, the two
  // 4s would become part of the escape. The byte 0xff can't occur in UTF-8, and only the step is
  // checked for it, not the detail.
  auto bad = parse_saved_mode("06\xff" "44");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().step(), "service_rollback_mode");
}

// Each case is a marker set that contradicts itself, and takeover_state must name the
// contradiction instead of picking a state. The sets are written by hand, with no launchd or
// install involved.
TEST(LaunchAgentMarkers, InconsistentMarkerSetsAreRefused) {
  HALCYRA_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> markers;
    std::string message;  // of takeover_state
  };
  // A complete and consistent backup of an agent that was absent, unloaded and enabled. Cases
  // built on it are therefore wrong only because of what they add.
  const std::vector<std::pair<std::string, std::string>> backed_up = {
      {"launch-agent.was-absent", "absent\n"}, {"launch-agent.was-unloaded", "unloaded\n"},
      {"launch-agent.was-enabled", "enabled\n"}, {"launch-agent.backup-complete", "complete\n"}};
  // Appends markers to a copy and can't replace one. That is why the cases needing a different
  // value, such as "done" in backup-complete, spell out their whole set.
  const auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    auto all = backed_up;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"intent before backup", {{"launch-agent.takeover-intent", "intent\n"}},
       "service takeover marker exists before backup metadata is complete"},
      {"bootout without intent", with({{"launch-agent.bootout-intent", "bootout\n"}}),
       "service bootout intent exists without a takeover intent"},
      {"complete without intent", with({{"launch-agent.takeover-complete", "complete\n"}}),
       "service takeover completed without a durable intent marker"},
      {"bad bootout", with({{"launch-agent.takeover-intent", "intent\n"}, {"launch-agent.bootout-intent", "x\n"}}),
       "launch-agent.bootout-intent has invalid contents"},
      {"both loaded markers", with({{"launch-agent.was-loaded", "loaded\n"}}),
       "exactly one of launch-agent.was-loaded and launch-agent.was-unloaded is required"},
      {"absent and previous", with({{"launch-agent.previous", "x"}, {"launch-agent.previous-mode", "0600\n"}}),
       "LaunchAgent previous/previous-mode/was-absent metadata is inconsistent"},
      {"bad complete", {{"launch-agent.was-absent", "absent\n"}, {"launch-agent.was-unloaded", "unloaded\n"},
                        {"launch-agent.was-enabled", "enabled\n"}, {"launch-agent.backup-complete", "done\n"}},
       "launch-agent.backup-complete has invalid contents"},
      {"loaded without plist", {{"launch-agent.was-absent", "absent\n"}, {"launch-agent.was-loaded", "loaded\n"},
                                {"launch-agent.was-enabled", "enabled\n"}, {"launch-agent.backup-complete", "complete\n"}},
       "loaded canonical LaunchAgent has no restorable manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps markers of an earlier case from changing the result of
    // the next.
    testing::TempDir tx;
    auto dir = testing::private_dir(tx / "b");
    for (const auto& [name, content] : c.markers) {
      ASSERT_TRUE(os::fs::private_leaf_write(dir, name, content, os::fs::LeafMode::data));
    }
    auto state = takeover_state(dir);
    ASSERT_FALSE(state);
    EXPECT_EQ(detail(state.error()), c.message);
  }
}

// What service_install and service_rollback do in each state of the marker table, starting from an
// old agent that was installed, loaded and enabled.
TEST(LaunchAgentStateTable, InstallAndRollbackInEachState) {
  HALCYRA_REQUIRE_ROOT();
  {
    SCOPED_TRACE("clean");
    Rig rig;
    // The arguments are the plist mode, whether launchd has the agent loaded, and whether it is
    // disabled. An empty mode means there is no plist on disk.
    rig.old_agent(0644, true, false);
    // With no markers at all, rollback succeeds and leaves launchd alone, so it can be called
    // before any install has begun.
    ASSERT_TRUE(rig.rollback());
    EXPECT_TRUE(rig.mutations().empty());
    auto installed = rig.install();
    ASSERT_TRUE(installed) << installed.error().message();
    // The exact list also proves what is missing: was-absent and was-unloaded must not appear
    // beside previous and was-loaded, since such a mix is refused as inconsistent.
    EXPECT_EQ(rig.leaves(), (std::vector<std::string>{
                                "launch-agent.backup-complete", "launch-agent.bootout-intent", "launch-agent.previous",
                                "launch-agent.previous-mode", "launch-agent.retirement-complete",
                                "launch-agent.retirement-receipt", "launch-agent.takeover-complete",
                                "launch-agent.takeover-intent", "launch-agent.was-enabled", "launch-agent.was-loaded"}));
    EXPECT_EQ(rig.mutations(), (std::vector<std::string>{"bootout", "disable"}));
    EXPECT_EQ(rig.host.print(kAgentLabel), "");
    EXPECT_FALSE(std::filesystem::exists(rig.plist())) << "agentd archived the old definition";
    EXPECT_EQ(*os::fs::private_leaf_read(rig.dir, "launch-agent.previous", os::fs::LeafMode::data), rig.old_plist());
    // The mode is saved as octal text with a newline, a form that parse_saved_mode reads back to
    // 0644.
    EXPECT_EQ(*os::fs::private_leaf_read(rig.dir, "launch-agent.previous-mode", os::fs::LeafMode::data), "0644\n");
  }
  {
    // A backup cut short changed nothing: rollback has nothing to undo, and the install takes the
    // snapshot again from the live state (here loaded, which the stale leaves deny).
    SCOPED_TRACE("partial backup");
    Rig rig;
    rig.old_agent(0644, true, false);
    rig.marker("launch-agent.previous", "stale");
    rig.marker("launch-agent.was-unloaded", "unloaded\n");
    ASSERT_TRUE(rig.rollback());
    EXPECT_TRUE(rig.mutations().empty());
    // The leaf holding "stale" must not reach the plist: without backup-complete, rollback doesn't
    // treat the saved copy as a snapshot.
    EXPECT_EQ(testing::read_file(rig.plist()), rig.old_plist());
    auto installed = rig.install();
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*os::fs::private_leaf_read(rig.dir, "launch-agent.previous", os::fs::LeafMode::data), rig.old_plist());
    EXPECT_TRUE(*os::fs::private_leaf_exists(rig.dir, "launch-agent.was-loaded"));
    // The stale marker has to go, because keeping it next to was-loaded would break the rule that
    // exactly one of the two exists.
    EXPECT_FALSE(*os::fs::private_leaf_exists(rig.dir, "launch-agent.was-unloaded"));
    EXPECT_EQ(rig.mutations(), (std::vector<std::string>{"bootout", "disable"}));
  }
  {
    SCOPED_TRACE("backed up");
    Rig rig;
    rig.old_agent(0644, true, false);
    // Calling the backup step directly stops the sequence at a complete snapshot with no takeover
    // intent. Rollback then has nothing to undo, and install can still carry on from here.
    ASSERT_TRUE(launch_agent_backup(rig.scope(), rig.dir, OldPlist{rig.old_plist(), 0644}));
    ASSERT_TRUE(rig.rollback());
    EXPECT_TRUE(rig.mutations().empty());
    auto installed = rig.install();
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(rig.mutations(), (std::vector<std::string>{"bootout", "disable"}));
  }
  {
    SCOPED_TRACE("takeover started, nothing changed");
    Rig rig;
    rig.old_agent(0644, true, false);
    ASSERT_TRUE(launch_agent_backup(rig.scope(), rig.dir, OldPlist{rig.old_plist(), 0644}));
    rig.marker("launch-agent.takeover-intent", "intent\n");
    // An intent without completion leaves open how far the takeover got, so install refuses to
    // resume and asks for a rollback. With no bootout intent recorded, that rollback makes no
    // launchd changes.
    auto installed = rig.install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().step(), "service_takeover_resume");
    EXPECT_EQ(detail(installed.error()), "incomplete service takeover requires rollback reconciliation");
    ASSERT_TRUE(rig.rollback());
    EXPECT_TRUE(rig.mutations().empty());
  }
  {
    SCOPED_TRACE("takeover started with a bootout intent");
    Rig rig;
    rig.old_agent(0644, true, false);
    ASSERT_TRUE(launch_agent_backup(rig.scope(), rig.dir, OldPlist{rig.old_plist(), 0644}));
    rig.marker("launch-agent.takeover-intent", "intent\n");
    rig.marker("launch-agent.bootout-intent", "bootout\n");
    auto rolled = rig.rollback();
    ASSERT_TRUE(rolled) << rolled.error().message();
    // The bootout intent alone makes rollback assume launchd may have been changed, although
    // nothing was touched here. It unloads whatever is loaded and brings the agent back from the
    // snapshot; there is no final disable because the agent was enabled before.
    EXPECT_EQ(rig.mutations(), (std::vector<std::string>{"bootout", "enable", "bootstrap", "kickstart"}));
    EXPECT_TRUE(rig.host.running(kAgentLabel));
  }
  for (const bool retired : {false, true}) {
    SCOPED_TRACE(retired ? "retired" : "taken over");
    Rig rig;
    rig.old_agent(0644, true, false);
    ASSERT_TRUE(rig.install());
    if (!retired) {
      // An interruption right after the takeover: the later steps are redone by the next install.
      std::filesystem::remove(rig.tx / "backup/launch-agent.retirement-complete");
    }
    rig.old_agent(std::nullopt, true, false);  // launchd has the old label again
    auto again = rig.install();
    ASSERT_TRUE(again) << again.error().message();
    // The list accumulates over both installs: the first pair is from the first takeover, the
    // second from the repeat. A recorded completion doesn't stop install from unloading a label
    // that has come back.
    EXPECT_EQ(rig.mutations(), (std::vector<std::string>{"bootout", "disable", "bootout", "disable"}));
    EXPECT_EQ(rig.host.calls("agentd legacy-runtime retire").size(), 1u);  // the saved receipt stands

    // The plist is now something else; the rollback puts back the snapshot exactly.
    rig.host.sim().user_file(rig.plist(), "changed", 0600);  // the user's own file, as the new release left it
    auto rolled = rig.rollback();
    ASSERT_TRUE(rolled) << rolled.error().message();
    EXPECT_EQ(testing::read_file(rig.plist()), rig.old_plist());
    // lstat doesn't follow links, so a symlink left at this path would be examined itself. The
    // mask drops the file type bits: 0100644 becomes 0644.
    struct stat st {};
    ASSERT_EQ(::lstat(rig.plist().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The test runs as root, so the owner shows that the restore hands the file back to the user.
    EXPECT_EQ(st.st_uid, ServiceHost::kUid);
    EXPECT_FALSE(rig.host.disabled(kAgentLabel));
    EXPECT_TRUE(rig.host.running(kAgentLabel));
    // A second rollback (a later recovery after a kill) lands on the same state.
    auto twice = rig.rollback();
    ASSERT_TRUE(twice) << twice.error().message();
    EXPECT_EQ(testing::read_file(rig.plist()), rig.old_plist());
  }
}

TEST(LaunchAgentTakeover, UserUnloadingBetweenBackupAndTakeoverIsARace) {
  HALCYRA_REQUIRE_ROOT();
  Rig rig;
  rig.old_agent(0600, true, false);
  // The snapshot records the agent as loaded and enabled, which the next step makes untrue.
  ASSERT_TRUE(launch_agent_backup(rig.scope(), rig.dir, OldPlist{rig.old_plist(), 0600}));
  rig.host.launchctl({"bootout", "gui/5501/ai.halcyra.agentd"});  // the user unloaded the agent
  auto taken = launch_agent_takeover(rig.scope(), rig.dir, false);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().step(), "service_takeover_race");
  EXPECT_EQ(detail(taken.error()), "LaunchAgent loaded or enabled state changed after the durable backup snapshot");
  // The race must be found before the intent is written. The directory then still reads as merely
  // backed up, a state from which rollback changes nothing.
  EXPECT_FALSE(rig.has("launch-agent.takeover-intent"));
  EXPECT_TRUE(rig.mutations().empty());
}

TEST(LaunchAgentBackup, UnrestorableOldAgentsAreRefusedBeforeAnyMarker) {
  HALCYRA_REQUIRE_ROOT();
  {
    Rig rig;
    rig.old_agent(0640, false, false);
    // 0640 is outside the two modes that the saved-mode reader accepts, so such a backup could
    // never be rolled back. The agent is unloaded here, which leaves the mode as the only reason
    // to refuse.
    auto backup = launch_agent_backup(rig.scope(), rig.dir, OldPlist{rig.old_plist(), 0640});
    ASSERT_FALSE(backup);
    EXPECT_EQ(backup.error().step(), "service_backup");
    EXPECT_EQ(detail(backup.error()), "unsupported LaunchAgent mode 0640");
    EXPECT_TRUE(rig.leaves().empty());
  }
  {
    Rig rig;
    // Loaded in launchd but with no plist, so nothing could be bootstrapped again later. The
    // marker table has the same message for this contradiction; here it comes from the live state,
    // before anything is written.
    rig.old_agent(std::nullopt, true, false);
    auto installed = rig.install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().step(), "service_backup");
    EXPECT_EQ(detail(installed.error()), "loaded canonical LaunchAgent has no restorable manifest");
    EXPECT_TRUE(rig.leaves().empty());
  }
}

// A loaded and disabled agent comes back by enable, bootstrap, kickstart, disable and a health
// check of the restored binary; an absent, unloaded, enabled one is left absent and enabled.
TEST(LaunchAgentRollback, RestoresLaunchdViewExactly) {
  HALCYRA_REQUIRE_ROOT();
  {
    Rig rig;
    rig.old_agent(0644, true, true);
    ASSERT_TRUE(rig.install());
    auto rolled = rig.rollback();
    ASSERT_TRUE(rolled) << rolled.error().message();
    // The first two entries belong to install, the other four to rollback. Enable comes before
    // bootstrap because launchd won't bootstrap a disabled service, and the last disable restores
    // the flag without stopping the running agent.
    EXPECT_EQ(rig.mutations(),
              (std::vector<std::string>{"bootout", "disable", "enable", "bootstrap", "kickstart", "disable"}));
    EXPECT_TRUE(rig.host.disabled(kAgentLabel));
    EXPECT_EQ(testing::read_file(rig.plist()), rig.old_plist());
    EXPECT_GE(rig.host.calls("agentd status").size(), 2u);  // the restored health check
  }
  {
    Rig rig;
    // No old agent is set up, so the snapshot records it as absent and unloaded.
    ASSERT_TRUE(rig.install());
    testing::write_file(rig.plist(), "new", 0600);
    ::chown(rig.plist().c_str(), ServiceHost::kUid, ServiceHost::kGid);
    auto rolled = rig.rollback();
    ASSERT_TRUE(rolled) << rolled.error().message();
    // For an absent agent the restore is a removal: the plist written after the install must not
    // survive.
    EXPECT_FALSE(std::filesystem::exists(rig.plist()));
    // Nothing was loaded, so install has no bootout and rollback no bootstrap; enable just
    // reverses the disable.
    EXPECT_EQ(rig.mutations(), (std::vector<std::string>{"disable", "enable"}));
    EXPECT_FALSE(rig.host.disabled(kAgentLabel));
  }
}

}  // namespace
}  // namespace halcyra::macos
