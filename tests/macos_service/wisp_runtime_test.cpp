// The adopted Wisp switch and the retirement over a real home and a real backup directory: the
// replacement plist byte for byte, every refusal of the roster and of the inventory, the roster
// and plist put back from their saved copies byte for byte, and the receipt checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "macos/service/runtime_retirement.hpp"
#include "macos/service/wisp_runtime.hpp"
#include "service_rig.hpp"

namespace halcyra::macos {
namespace {

using testing::detail;
using testing::Rig;
using testing::ServiceHost;

// The first rendering is compared as one whole text, so a change of key order, spacing or line
// breaks shows up here. The bytes matter beyond this test: adopted_runtime_prepare takes up an
// already running replacement when the plist on disk equals the rendered one, and refuses it when
// a single XML comment has been added.
TEST(WispRuntimePlist, TextIsExactAndEscaped) {
  // The data directory is spelled badly on purpose. The doubled slash, the "." part and the
  // trailing slash disappear, while ".." stays, so "/Users/alice//.halcyra/./wisps/../w1/" comes
  // out as "/Users/alice/.halcyra/wisps/../w1". The display name holds all five characters that
  // XML has predefined entities for.
  const AdoptedRuntimeTransition uds{"w1", "A&B <\"x\"> 'y'", "/Users/alice//.halcyra/./wisps/../w1/", "uds",
                                     "/s.sock", "ai.halcyra.agentd.w1",
                                     "/Users/alice/Library/LaunchAgents/ai.halcyra.agentd.w1.plist"};
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "<key>Label</key><string>ai.halcyra.agentd.w1</string>\n"
      "<key>ProgramArguments</key><array><string>/Users/alice/.local/bin/halcyra-agentd</string><string>serve</string>"
      "<string>--watchdog</string><string>--log-file</string>"
      "<string>/Users/alice/.halcyra/wisps/../w1/logs/agentd.log</string></array>\n"
      "<key>EnvironmentVariables</key><dict>"
      "<key>HALCYRA_DATA_DIR</key><string>/Users/alice/.halcyra/wisps/../w1</string>"
      "<key>HALCYRA_IPC_TRANSPORT</key><string>uds</string>"
      "<key>HALCYRA_WISP_DISPLAY_NAME</key><string>A&amp;B &lt;&quot;x&quot;&gt; &apos;y&apos;</string>"
      "<key>HALCYRA_WISP_IDLE_STOP_SECS</key><string>0</string>"
      "<key>HALCYRA_WISP_RECORD_TRANSPORT</key><string>uds</string>"
      "<key>HOME</key><string>/Users/alice</string>"
      "<key>LOGNAME</key><string>alice</string>"
      "<key>USER</key><string>alice</string></dict>\n"
      "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n"
      "<key>StandardOutPath</key><string>/Users/alice/.halcyra/wisps/../w1/logs/agentd.log</string>"
      "<key>StandardErrorPath</key><string>/Users/alice/.halcyra/wisps/../w1/logs/agentd.log</string>\n"
      "</dict></plist>\n";
  // With false as the last argument the environment gets HALCYRA_WISP_IDLE_STOP_SECS with the
  // value 0; the tcp rendering below passes true and must not contain that key at all.
  EXPECT_EQ(render_wisp_runtime_plist(uds, "/Users/alice/.local/bin/halcyra-agentd", "/Users/alice", "alice", false),
            expected);

  // A tcp transition differs by one more variable: the endpoint goes into HALCYRA_IPC_ADDR,
  // directly before the transport. In the uds text above the endpoint "/s.sock" does not appear
  // anywhere.
  AdoptedRuntimeTransition tcp = uds;
  tcp.ipc_transport = "tcp";
  tcp.ipc_endpoint = "127.0.0.1:7000";
  const std::string text = render_wisp_runtime_plist(tcp, "/a", "/Users/alice", "alice", true);
  EXPECT_NE(text.find("<key>HALCYRA_IPC_ADDR</key><string>127.0.0.1:7000</string>"
                      "<key>HALCYRA_IPC_TRANSPORT</key><string>tcp</string>"),
            std::string::npos);
  EXPECT_EQ(text.find("HALCYRA_WISP_IDLE_STOP_SECS"), std::string::npos);
}

// The roster as agentd writes it, for the adopted Wisp "w1".
nlohmann::ordered_json roster(const std::string& home) {
  // The adopted record is second, so it has to be found by its id and not by position; the tests
  // edit it as ["wisps"][1]. Its display name is blank, which makes the rendered plist fall back
  // to the id "w1".
  return {{"schema_version", 2},
          {"default_wisp", "w1"},
          {"wisps",
           {{{"wisp_id", "w0"}, {"data_dir", home + "/d0"}},
            {{"wisp_id", "w1"}, {"display_name", "  "}, {"data_dir", home + "/.halcyra/w1"},
             {"ipc_transport", "uds"}, {"ipc_endpoint", "s"}, {"n", 1.5}}}}};
}

// agentd's own record of the previous runtime's state: which runtime adopted it.
void adopted_by(Rig& rig, const std::string& runtime) {
  // The runtime text is pasted in as raw JSON, so callers pass a complete object. An empty string
  // gives "{}", a state in which nothing was adopted.
  const std::string state = runtime.empty() ? "{}" : R"({"adopted_by_runtime":)" + runtime + "}";
  rig.host.sim().user_file(rig.host.user().home + "/.halcyra/legacy-runtime.json", state, 0600);
}

// Builds the home that a preparation expects: directories, roster and adoption record. The record
// names "w1", so a test that needs another runtime calls adopted_by again afterwards.
void prepare_home(Rig& rig, const std::string& roster_text) {
  const std::string home = rig.host.user().home;
  // The directories are listed level by level because create_directories would make a missing
  // parent without giving it to the user; only the paths named here get the chown and the 0700
  // mode.
  for (const char* d : {"/.halcyra", "/Library", "/Library/LaunchAgents"}) {
    std::filesystem::create_directories(home + d);
    ::chown((home + d).c_str(), ServiceHost::kUid, ServiceHost::kGid);
    ::chmod((home + d).c_str(), 0700);
  }
  // The directory must exist before this write. The file is then handed to the service user, since
  // the test itself runs as root.
  testing::write_file(home + "/.halcyra/wisps.json", roster_text, 0600);
  ::chown((home + "/.halcyra/wisps.json").c_str(), ServiceHost::kUid, ServiceHost::kGid);
  adopted_by(rig, R"({"runtime_kind":"wisp","runtime_id":"w1"})");
}

TEST(WispRuntime, RosterAndInventoryRefusalsWriteNothing) {
  // Giving files to another user id with chown needs root.
  HALCYRA_REQUIRE_ROOT();
  using Edit = std::function<void(nlohmann::ordered_json&, const std::string&)>;
  // Each case starts from a fresh valid roster and changes it in one respect, so the message
  // identifies the check that refused it.
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
  };
  // The "climbing data_dir" value, home + "/../bob", begins with the home path and still lies
  // outside it, so comparing prefixes alone would let it through. Wrong types count as missing
  // values: a text for "wisps" gives "no runtime records", and the number 5 as endpoint gives "no
  // valid ipc_endpoint".
  const std::vector<Case> cases = {
      {"schema 3", [](auto& r, auto&) { r["schema_version"] = 3; },
       "the saved Wisp roster does not identify the adopted runtime as its default"},
      {"other default", [](auto& r, auto&) { r["default_wisp"] = "w0"; },
       "the saved Wisp roster does not identify the adopted runtime as its default"},
      {"no records", [](auto& r, auto&) { r["wisps"] = "x"; }, "the saved Wisp roster has no runtime records"},
      {"archived", [](auto& r, auto&) { r["wisps"][1]["archived"] = true; }, "the adopted Wisp has no active roster record"},
      {"no data_dir", [](auto& r, auto&) { r["wisps"][1]["data_dir"] = " "; }, "the adopted Wisp has no valid data_dir"},
      {"relative data_dir", [](auto& r, auto&) { r["wisps"][1]["data_dir"] = "w1"; },
       "the adopted Wisp data location is outside this user"},
      {"foreign data_dir", [](auto& r, auto&) { r["wisps"][1]["data_dir"] = "/Users/bob/w1"; },
       "the adopted Wisp data location is outside this user"},
      {"climbing data_dir", [](auto& r, auto& home) { r["wisps"][1]["data_dir"] = home + "/../bob"; },
       "the adopted Wisp data location is outside this user"},
      {"no transport", [](auto& r, auto&) { r["wisps"][1].erase("ipc_transport"); },
       "the adopted Wisp has no valid ipc_transport"},
      {"pipe transport", [](auto& r, auto&) { r["wisps"][1]["ipc_transport"] = "pipe"; },
       "the adopted Wisp uses an unsupported local connection"},
      {"no endpoint", [](auto& r, auto&) { r["wisps"][1]["ipc_endpoint"] = 5; }, "the adopted Wisp has no valid ipc_endpoint"},
      {"unsafe id", [](auto& r, auto&) {
         // The id is changed both as default and in the record, and the loop changes the adoption
         // record to match. If one of the three still said "w1", an earlier check would refuse the
         // roster and the label check would not be reached.
         r["default_wisp"] = "w 1";
         r["wisps"][1]["wisp_id"] = "w 1";
       }, "the adopted Wisp identity cannot form a safe runtime label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto r = roster(rig.host.user().home);
    // The edit has to come before prepare_home, which writes the roster out as text.
    c.edit(r, rig.host.user().home);
    prepare_home(rig, r.dump(2));
    if (std::string(c.name) == "unsafe id") adopted_by(rig, R"({"runtime_kind":"wisp","runtime_id":"w 1"})");
    auto prepared = adopted_runtime_prepare(rig.scope(), rig.dir);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().step(), "adopted_runtime_prepare");
    EXPECT_EQ(detail(prepared.error()), c.message);
    // A refusal must leave the backup directory empty, or a later run could take leftovers for a
    // preparation that had begun.
    EXPECT_TRUE(rig.leaves().empty());
  }
  {
    Rig rig;
    prepare_home(rig, "{not json");
    auto prepared = adopted_runtime_prepare(rig.scope(), rig.dir);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(detail(prepared.error()), "the saved Wisp roster is unreadable");
  }
  {
    Rig rig;
    prepare_home(rig, roster(rig.host.user().home).dump(2));
    // The roster is valid here, so the refusal can only come from the runtime kind in the adoption
    // record.
    adopted_by(rig, R"({"runtime_kind":"profile","runtime_id":"p"})");
    auto prepared = adopted_runtime_prepare(rig.scope(), rig.dir);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(detail(prepared.error()),
              "the previous background runtime belongs to an older profile and cannot be switched automatically");
  }
  {
    Rig rig;  // no adopted runtime: no switch, no marker
    // No roster is written in this home. Preparation still succeeds with the value false, so a
    // missing roster is no error when nothing was adopted.
    rig.host.sim().user_dirs({".halcyra"});
    adopted_by(rig, "");
    auto prepared = adopted_runtime_prepare(rig.scope(), rig.dir);
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_FALSE(*prepared);
    EXPECT_TRUE(rig.leaves().empty());
  }
}

// Prepared, then rolled back: the roster and a previous replacement plist come back byte for byte
// and mode for mode; a resumed preparation rewrites the plist from the saved transition alone.
TEST(WispRuntime, PrepareResumeAndRollbackRestoreExactly) {
  HALCYRA_REQUIRE_ROOT();
  Rig rig;
  const std::string home = rig.host.user().home;
  // The extra newline and spaces at the end are not something a JSON dump would produce. Parsing
  // the roster and writing it out again would lose them, so only a copy of the raw bytes can pass
  // the comparison after the rollback.
  const std::string roster_text = roster(home).dump(2) + "\n  ";
  prepare_home(rig, roster_text);
  const std::string manifest = home + "/Library/LaunchAgents/ai.halcyra.agentd.w1.plist";
  // A plist already stands where the replacement will go. Its content and its mode 0644 both have
  // to be saved before it is overwritten.
  testing::write_file(manifest, "old replacement", 0644);
  ::chown(manifest.c_str(), ServiceHost::kUid, ServiceHost::kGid);

  auto prepared = adopted_runtime_prepare(rig.scope(), rig.dir);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_TRUE(*prepared);
  const std::string written = testing::read_file(manifest);
  EXPECT_NE(written.find("<key>HALCYRA_WISP_DISPLAY_NAME</key><string>w1</string>"), std::string::npos);
  // The earlier mode is kept as octal text with a newline in a leaf of its own, apart from the
  // saved content, and the rollback has to restore both.
  EXPECT_EQ(*os::fs::private_leaf_read(rig.dir, "adopted-runtime.plist-previous-mode", os::fs::LeafMode::data), "0644\n");
  auto t = load_adopted_runtime_transition(rig.dir);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->service_manifest, manifest);

  // An interruption before "prepared": the next install writes the plist from the saved transition
  // without asking agentd or reading the roster again.
  std::filesystem::remove(rig.tx / "backup/adopted-runtime.prepared");
  // All three sources are now spoiled: the plist is half written, agentd's answer is garbage and
  // so is the roster. Getting the same bytes as in "written" is possible only from the transition
  // saved in the backup directory.
  testing::write_file(manifest, "half", 0600);
  rig.host.sim().misbehave("agentd-legacy-runtime-inspect", 0, "garbage");
  testing::write_file(home + "/.halcyra/wisps.json", "garbage", 0600);
  ASSERT_TRUE(adopted_runtime_prepare(rig.scope(), rig.dir));
  EXPECT_EQ(testing::read_file(manifest), written);

  // The rollback starts from the state the resumed run left, with the roster on disk still
  // garbage, so the old contents can come only from the copies saved by the first preparation.
  auto rolled = adopted_runtime_rollback(rig.scope(), rig.dir);
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(testing::read_file(manifest), "old replacement");
  struct stat st {};
  ::lstat(manifest.c_str(), &st);
  // The mask keeps the permission bits and drops the file type. The file had been rewritten with
  // 0600 above, so 0644 shows that the saved mode was applied.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(testing::read_file(home + "/.halcyra/wisps.json"), roster_text);
  // The replacement's own label is booted out once, in the gui domain of user 5501.
  EXPECT_EQ(rig.host.calls("launchctl bootout gui/5501/ai.halcyra.agentd.w1").size(), 1u);

  // Without the saved plist the rollback cannot tell what stood there before, and it must report
  // that instead of guessing.
  std::filesystem::remove(rig.tx / "backup/adopted-runtime.plist-previous");
  auto no_state = adopted_runtime_rollback(rig.scope(), rig.dir);
  ASSERT_FALSE(no_state);
  EXPECT_EQ(detail(no_state.error()), "the replacement Wisp runtime has no saved prior definition state");
}

// The Wisp's own label already running: a switch an earlier run made (old label and definition
// gone, the roster naming the Wisp's label as managed, our plist in place) is taken up again, with
// the plist saved and the restart marked; anything else is two runtimes on one Wisp's data.
TEST(WispRuntime, RunningReplacementIsTakenUpOnlyWhenAnEarlierSwitchStands) {
  HALCYRA_REQUIRE_ROOT();
  struct Case {
    const char* name;
    // An edit may change the rig, the roster, the plist text or its mode. The last three are
    // references to the loop's locals, which are written to disk only after the edit has run.
    std::function<void(Rig&, nlohmann::ordered_json&, std::string&, mode_t&)> edit;
    bool taken_up;
  };
  const std::string refused =
      "the replacement Wisp runtime is already active while the previous runtime still owns the same data";
  // The first case is the complete picture of an earlier switch, and each later one takes away a
  // single piece of evidence. The "plist not ours" text is still well-formed XML, since a comment
  // may follow the root element, so the comparison has to be one of bytes and not of meaning.
  const std::vector<Case> cases = {
      {"earlier switch stands", [](Rig&, auto&, auto&, auto&) {}, true},
      {"old label still known", [](Rig& rig, auto&, auto&, auto&) { rig.old_agent(std::nullopt, true, false); }, false},
      {"old definition reported",
       [](Rig& rig, auto&, auto&, auto&) {
         // The answer still names "w1" as the adopting runtime. What makes it a refusal is the
         // added service_label: agentd still reports a definition for the old service.
         rig.host.sim().misbehave("agentd-legacy-runtime-inspect", 0,
                                  R"({"state":{"adopted_by_runtime":{"runtime_kind":"wisp","runtime_id":"w1"}},)"
                                  R"("service_label":"ai.halcyra.agentd"})");
       },
       false},
      {"old plist present", [](Rig& rig, auto&, auto&, auto&) { rig.old_agent(0644, false, false); }, false},
      {"roster not managed", [](Rig&, auto& r, auto&, auto&) { r["wisps"][1]["service_managed"] = false; }, false},
      {"roster names another label",
       [](Rig&, auto& r, auto&, auto&) { r["wisps"][1]["service_label"] = "ai.halcyra.agentd.w0"; }, false},
      {"plist not ours", [](Rig&, auto&, std::string& plist, auto&) { plist += "<!-- -->\n"; }, false},
      {"plist readable by others", [](Rig&, auto&, auto&, mode_t& mode) { mode = 0644; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string home = rig.host.user().home;
    auto r = roster(home);
    r["wisps"][1]["service_label"] = "ai.halcyra.agentd.w1";
    r["wisps"][1]["service_managed"] = true;
    prepare_home(rig, r.dump(2));
    // The transition is taken from the roster before the edit, so the plist lands at the path for
    // "w1" even in the case where the roster then names another label.
    auto t = transition_from_roster(r.dump(), "w1", home);
    ASSERT_TRUE(t);
    // Made with the same renderer and the same false flag, this is the exact text that the
    // preparation has to recognise as its own.
    std::string plist = render_wisp_runtime_plist(*t, rig.scope().agentd_path(), home, rig.host.user().name, false);
    mode_t mode = 0600;
    c.edit(rig, r, plist, mode);
    // prepare_home wrote the unedited roster, so it is written again with the case's change.
    testing::write_file(home + "/.halcyra/wisps.json", r.dump(2), 0600);
    testing::write_file(t->service_manifest, plist, mode);
    ::chown(t->service_manifest.c_str(), ServiceHost::kUid, ServiceHost::kGid);
    ::chmod(t->service_manifest.c_str(), mode);
    rig.host.run("ai.halcyra.agentd.w1", {}, false);

    auto prepared = adopted_runtime_prepare(rig.scope(), rig.dir);
    if (!c.taken_up) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(detail(prepared.error()), refused);
      EXPECT_TRUE(rig.leaves().empty());
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_TRUE(*prepared);
    // The marker records that the replacement was running, while the plist in use is saved as the
    // previous one. Here the previous and the current definition are therefore the same bytes.
    EXPECT_EQ(*os::fs::private_leaf_read(rig.dir, "adopted-runtime.was-running", os::fs::LeafMode::data), "running\n");
    EXPECT_EQ(*os::fs::private_leaf_read(rig.dir, "adopted-runtime.plist-previous", os::fs::LeafMode::data), plist);
    EXPECT_EQ(testing::read_file(t->service_manifest), plist);
    EXPECT_EQ(rig.mutations(), std::vector<std::string>{}) << "nothing is restarted before the takeover";
  }
}

TEST(Retirement, ReceiptMustCoverExactlyTheOldDefinition) {
  HALCYRA_REQUIRE_ROOT();
  struct Case {
    std::string inventory;
    std::string receipt;
    std::string message;  // empty: accepted
  };
  // The fingerprint is 64 characters long and in upper case, which is accepted; the last case
  // shows that "abc" is not.
  const std::string fp = R"({"state":{},"fingerprint":")" + std::string(64, 'A') + "\"}";
  const std::vector<Case> cases = {
      {fp, R"({"schema_version":1,"moved":[]})", ""},
      {fp, R"({"schema_version":1,"moved":[{"kind":"service","origin":"@PLIST@"}]})", ""},
      {fp, R"({"schema_version":1,"moved":[{"kind":"service","origin":"/elsewhere.plist"}]})",
       "the retirement receipt did not cover exactly the previous background runtime"},
      {fp, R"({"schema_version":1,"moved":[{"kind":"data","origin":"@PLIST@"}]})",
       "the retirement receipt did not cover exactly the previous background runtime"},
      {fp, R"({"schema_version":1,"moved":{}})", "the previous background runtime returned an incomplete retirement receipt"},
      // Kept without its version, the receipt would fail every later run's read-back check.
      {fp, R"({"moved":[]})", "the previous background runtime returned an incomplete retirement receipt"},
      {fp, R"({"schema_version":2,"moved":[]})", "the previous background runtime returned an incomplete retirement receipt"},
      {fp, "moved", "the previous background runtime returned an unreadable retirement receipt"},
      {R"({"state":{},"fingerprint":"abc"})", "{}", "the previous background runtime returned no exact inventory identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.receipt);
    Rig rig;
    std::string receipt = c.receipt;
    // The plist path is known only once the rig exists, so the table holds a placeholder. The 7 is
    // the length of "@PLIST@".
    if (const auto at = receipt.find("@PLIST@"); at != std::string::npos) receipt.replace(at, 7, rig.plist());
    rig.host.sim().misbehave("agentd-legacy-runtime-inspect", 0, c.inventory);
    // The answer is padded with white space, but the saved leaf must equal the bare receipt, so
    // the text has to be trimmed before it is stored.
    rig.host.sim().misbehave("agentd-legacy-runtime-retire", 0, "\n " + receipt + " \n");
    auto retired = service_retirement(rig.scope(), rig.plist(), rig.dir);
    if (c.message.empty()) {
      ASSERT_TRUE(retired) << retired.error().message();
      EXPECT_EQ(*os::fs::private_leaf_read(rig.dir, "launch-agent.retirement-receipt", os::fs::LeafMode::data), receipt);
      // Done once: a second call trusts the saved receipt and asks agentd nothing.
      ASSERT_TRUE(service_retirement(rig.scope(), rig.plist(), rig.dir));
      // The count covers both calls: one retire request in total means that the second call was
      // answered from the saved receipt.
      EXPECT_EQ(rig.host.calls("agentd legacy-runtime retire").size(), 1u);
    } else {
      ASSERT_FALSE(retired);
      EXPECT_EQ(detail(retired.error()), c.message);
      // A rejected receipt must not be saved, because the next run would read it back as proof of
      // a finished retirement.
      EXPECT_FALSE(rig.has("launch-agent.retirement-receipt"));
    }
  }
  Rig rig;
  // This receipt is in place before the first call, so it goes through the read-back check. The
  // message speaks of a saved receipt, unlike the one for a bad version fresh from agentd.
  rig.marker("launch-agent.retirement-receipt", R"({"schema_version":2})");
  auto saved = service_retirement(rig.scope(), rig.plist(), rig.dir);
  ASSERT_FALSE(saved);
  EXPECT_EQ(detail(saved.error()), "saved background-runtime retirement receipt has an unsupported version");
}

}  // namespace
}  // namespace halcyra::macos
