// sudo really switches to the named user; scutil, dscl and /dev/console describe the console user
// from the host's user database, in the real tools' formats; scenario settings make them misbehave.
#include <sys/stat.h>

#include "e2e_support.hpp"

namespace halcyra::testing::e2e {
namespace {

// Every test gets a fresh host, so a console switch or a misbehaving tool set up in one test
// cannot leak into the next.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the simulated host needs root";
    host_.emplace();
  }
  SimulatedHost& host() { return *host_; }
  std::optional<SimulatedHost> host_;
};

TEST_F(IdentityTest, SudoSwitchesToTheUsersIdsAndHome) {
  const HostRun id = host().tool("/usr/bin/sudo", {"-H", "-u", "alice", "--", "/usr/bin/id"});
  ASSERT_EQ(id.status, 0) << id.err;
  // The groups list matters as much as the uid: a supplementary group left over from root would
  // show up here beside 5020.
  EXPECT_EQ(id.out, "uid=5501 gid=5020 groups=5020\n");
  // The documented console-user chain, with /usr/bin/env inside it.
  const HostRun env = host().tool("/bin/launchctl", {"asuser", "5501", "/usr/bin/sudo", "-H", "-u", "alice", "--",
                                                     "/usr/bin/env", "HALCYRA_INSTALL_UNINSTALL_GENERATION=7",
                                                     "/usr/bin/env"});
  // The first env sets the variable and starts the second, which prints what it received. The
  // output therefore shows what survives the whole chain of asuser, sudo and env.
  ASSERT_EQ(env.status, 0) << env.err;
  EXPECT_NE(env.out.find("HOME=" + host().home("alice") + "\n"), std::string::npos) << env.out;
  EXPECT_NE(env.out.find("USER=alice\n"), std::string::npos);
  EXPECT_NE(env.out.find("HALCYRA_INSTALL_UNINSTALL_GENERATION=7\n"), std::string::npos);
  const auto calls = host().calls();
  ASSERT_FALSE(calls.empty());
  // The newest entry in the call record must carry alice's uid, which shows that the end of the
  // chain ran after the switch and not as root.
  EXPECT_EQ(calls.back()["uid"], 5501);

  // The trailing 5501u starts sudo as alice instead of root. She is refused even though she asks
  // for her own account.
  const HostRun refused = host().tool("/usr/bin/sudo", {"-H", "-u", "alice", "--", "/usr/bin/id"}, 5501u);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "sudo: a password is required\n");
}

TEST_F(IdentityTest, ConsoleUserSourcesAgreeAndUseTheRealFormats) {
  // scutil gets no arguments here; its command arrives on standard input.
  const HostRun scutil = host().tool("/usr/sbin/scutil", {}, std::nullopt, "show State:/Users/ConsoleUser\n");
  ASSERT_EQ(scutil.status, 0);
  // Keys come in alphabetical order, so UID follows the closed SessionInfo array. That is why the
  // uid is checked at the end of the text and the group and name at its start.
  EXPECT_TRUE(scutil.out.starts_with("<dictionary> {\n  GID : 5020\n  Name : alice\n  SessionInfo : <array> {\n"));
  EXPECT_NE(scutil.out.find("      kCGSSessionOnConsoleKey : TRUE\n"), std::string::npos);
  EXPECT_NE(scutil.out.find("      kCGSSessionUserIDKey : 5501\n"), std::string::npos);
  EXPECT_TRUE(scutil.out.ends_with("  }\n  UID : 5501\n}\n"));

  const HostRun dscl = host().tool("/usr/bin/dscl", {".", "-read", "/Users/alice", "RecordName", "UniqueID",
                                                     "PrimaryGroupID", "NFSHomeDirectory"});
  ASSERT_EQ(dscl.status, 0);
  // The answer is sorted by key and not by the order asked for: RecordName is requested first but
  // printed third.
  EXPECT_EQ(dscl.out, "NFSHomeDirectory: " + host().home("alice") +
                          "\nPrimaryGroupID: 5020\nRecordName: alice\nUniqueID: 5501\n");
  EXPECT_EQ(host().tool("/usr/bin/dscl", {".", "-read", "/Users/nobody2"}).status, 56);

  struct stat st {};
  // The device node and the home folder are read with lstat, without any tool, and must give the
  // same uid as scutil and dscl did.
  ASSERT_EQ(::lstat(host().path("/dev/console").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_uid, 5501u);
  EXPECT_EQ(st.st_gid, 5020u);
  ASSERT_EQ(::lstat(host().home("alice").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 5501u);
}

TEST_F(IdentityTest, AnotherConsoleSessionAndAliasesShowInTheAnswers) {
  // The alias is passed to add_user only, while set_console gets an empty list. The dscl answer
  // below still shows it, so it comes from the user database and not from the console record.
  host().add_user({"bob", 5502, 5020, {"com.apple.idms.appleid.prd.0A771AC1"}});
  host().set_console({"bob", 5502, 5020, {}},
                     nlohmann::json::array({{{"username", "bob"}, {"uid", 5502}, {"gid", 5020}, {"on_console", true},
                                             {"login_done", true}},
                                            {{"username", "alice"}, {"uid", 5501}, {"gid", 5020},
                                             {"on_console", false}, {"login_done", true}}}));
  const HostRun scutil = host().tool("/usr/sbin/scutil", {}, std::nullopt, "show State:/Users/ConsoleUser\n");
  EXPECT_NE(scutil.out.find("  Name : bob\n"), std::string::npos);
  // Entry 1 is alice, second in the array above: still logged in but off the console, hence the
  // FALSE that follows.
  EXPECT_NE(scutil.out.find("    1 : <dictionary> {\n"), std::string::npos);
  EXPECT_NE(scutil.out.find("      kCGSSessionOnConsoleKey : FALSE\n"), std::string::npos);
  EXPECT_EQ(host().tool("/usr/bin/dscl", {".", "-read", "/Users/bob", "RecordName"}).out,
            "RecordName: bob com.apple.idms.appleid.prd.0A771AC1\n");
  struct stat st {};
  ASSERT_EQ(::lstat(host().path("/dev/console").c_str(), &st), 0);
  // Switching the console also hands the device node to bob, so code that asks the device and code
  // that asks scutil get the same user.
  EXPECT_EQ(st.st_uid, 5502u);
}

TEST_F(IdentityTest, ScenarioSettingsMakeAToolFailPrintGarbageOrHang) {
  host().misbehave("scutil", 1, "", "scutil: no dynamic store\n");
  const HostRun failed = host().tool("/usr/sbin/scutil", {}, std::nullopt, "show State:/Users/ConsoleUser\n");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "scutil: no dynamic store\n");

  // Only the print subcommand is replaced here. Status 0 with nonsense text is the case that a
  // caller checking the status alone would take for a good answer.
  host().misbehave("launchctl-print", 0, "not a launchctl answer\n");
  const HostRun garbage = host().launchctl_as_console({"print", "gui/5501/ai.halcyra.agentd"});
  EXPECT_EQ(garbage.status, 0);
  EXPECT_EQ(garbage.out, "not a launchctl answer\n");

  host().misbehave("dscl", 0, "", "", true);
  // run_process is called directly because the test has to set its own short limit, the final 1;
  // the hanging dscl must then be reported as timed out.
  const HostRun hung = run_process({host().path("/usr/bin/dscl"), ".", "-read", "/Users/alice"}, {}, {}, std::nullopt,
                                   std::nullopt, 1);
  EXPECT_TRUE(hung.timed_out);
}

}  // namespace
}  // namespace halcyra::testing::e2e
