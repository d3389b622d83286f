// The resolver over good and broken hosts: real processes answer for scutil and dscl, the console
// device and the homes are real objects with real owners. Root only.
#include "macos/console/console_user.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "scripted_host.hpp"

namespace halcyra::macos {
namespace {

using testing::ScriptedHost;

// The session array stands between Name and UID, so the reader has to carry on with top-level rows
// after the array closes. The group is fixed at 20, matching the console owner and the record of a
// good host.
std::string store_answer(std::string_view name, std::string_view uid, std::string_view sessions) {
  return "<dictionary> {\n  GID : 20\n  Name : " + std::string(name) + "\n  SessionInfo : <array> {\n" +
         std::string(sessions) + "  }\n  UID : " + std::string(uid) + "\n}\n";
}
// The login is always marked done, so on_console alone decides whether a session counts as a
// completed one at the console.
std::string session(std::string_view name, std::string_view uid, std::string_view on_console = "TRUE") {
  return "    0 : <dictionary> {\n      kCGSSessionGroupIDKey : 20\n      kCGSSessionOnConsoleKey : " +
         std::string(on_console) + "\n      kCGSSessionUserIDKey : " + std::string(uid) +
         "\n      kCGSSessionUserNameKey : " + std::string(name) + "\n      kCGSessionLoginDoneKey : TRUE\n    }\n";
}
// The directory service names the home by its path on this machine.
std::string record(const ScriptedHost& h, std::string_view uid = "501", std::string_view home = "/Users/alice") {
  return "NFSHomeDirectory: " + h.layout().host_path(home) + "\nPrimaryGroupID: 20\nRecordName: alice\nUniqueID: " +
         std::string(uid) + "\n";
}

// alice (501:20) logged in at the console, everything consistent.
void good_host(ScriptedHost& h) {
  // Bob's session is off the console, so the good host already shows that a second login does not
  // make the answer ambiguous.
  h.set("scutil.out", store_answer("alice", "501", session("alice", "501") + session("bob", "502", "FALSE")));
  h.set("dscl.out", record(h));
  // The owner of the device and of the home must be the pair 501:20 that the store and the
  // directory record give; a case breaks the host by changing one of these.
  h.make_console(501, 20);
  h.make_dir("/Users/alice", 501, 20, 0750);
}

class ConsoleUserResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    HALCYRA_REQUIRE_ROOT();
    // Comes after the root check, because giving a device and a home to other owners needs root.
    good_host(host);
  }
  std::string failure() {
    auto r = resolve_console_user(host.layout());
    // An unexpected success returns text such as "resolved alice", so the caller's comparison
    // fails with a readable value and error() is not called on a result that has none.
    if (r) return "resolved " + r->name;
    EXPECT_EQ(r.error().exit_status(), 1);
    return r.error().message();
  }
  ScriptedHost host;
};

TEST_F(ConsoleUserResolution, ConsistentHostGivesTheUserAndAsksEachSourceExactly) {
  auto user = resolve_console_user(host.layout());
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->name, "alice");
  EXPECT_EQ(user->uid, 501u);
  EXPECT_EQ(user->gid, 20u);
  EXPECT_EQ(user->home, host.layout().users + "/alice");
  EXPECT_EQ(host.get("scutil.stdin"), "show State:/Users/ConsoleUser\n");
  // The record is asked for under /Users/alice without the scripted root in front, as this is a
  // path inside the directory service and not a directory on the host.
  EXPECT_EQ(host.get("dscl.args"), ".\n-read\n/Users/alice\nRecordName\nUniqueID\nPrimaryGroupID\nNFSHomeDirectory\n");

  // The multi-line form (a value with a space elsewhere in the record) reads the same.
  host.set("dscl.out", "RecordName:\n alice\n Alice Liddell\nUniqueID: 501\nPrimaryGroupID: 20\nNFSHomeDirectory:\n"
                       " " + host.layout().users + "/alice\n");
  // Only the dscl answer has changed, so both runs must agree on the user.
  auto again = resolve_console_user(host.layout());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->name, "alice");
}

TEST_F(ConsoleUserResolution, BrokenHostsGiveTheirDocumentedCodes) {
  struct Case {
    std::string name;
    std::function<void(ScriptedHost&)> breakage;
    std::string message;
  };
  const std::string prefix = "macOS console-user resolution failed ";
  // Several cases also fix the order of the checks. RootUid leaves the console owned by 501:20,
  // yet root_user is reported and not the device mismatch. In DynamicStoreNotUtf8 the bad byte
  // follows the nine bytes of "Name : al", offsets 0 to 8, hence offset 9.
  const std::vector<Case> cases = {
      {"TwoCompletedSessions",
       [](ScriptedHost& h) { h.set("scutil.out", store_answer("alice", "501", session("alice", "501") + session("bob", "502"))); },
       "(ambiguous_console_user): 2 completed on-console GUI sessions exist"},
      {"NoCompletedSession",
       [](ScriptedHost& h) { h.set("scutil.out", store_answer("alice", "501", session("alice", "501", "FALSE"))); },
       "(no_console_user): no completed on-console GUI session exists"},
      // At the login window the console belongs to root and no directory record exists for the name.
      {"LoginWindow",
       [](ScriptedHost& h) {
         // No session is listed, the uid is 0 and dscl would fail, but the name must be refused
         // before any of these is reported.
         h.set("scutil.out", store_answer("loginwindow", "0", ""));
         h.make_console(0, 0);
         h.set("dscl.status", "56");
       },
       "(disallowed_user): console name \"loginwindow\" is not an installable GUI user"},
      {"NameWithPathCharacters",
       [](ScriptedHost& h) { h.set("scutil.out", store_answer("../alice", "501", session("../alice", "501"))); },
       "(disallowed_user): console name \"../alice\" is not an installable GUI user"},
      {"RootUid", [](ScriptedHost& h) { h.set("scutil.out", store_answer("admin", "0", session("admin", "0"))); },
       "(root_user): console uid is root"},
      {"ConsoleOwnedBySomeoneElse", [](ScriptedHost& h) { h.make_console(502, 20); },
       "(console_device_mismatch): /dev/console owner 502:20 differs from dynamic-store 501:20"},
      {"ConsoleNotADevice",
       [](ScriptedHost& h) {
         ::unlink(h.layout().dev_console.c_str());
         // The device is unlinked first, so this creates a regular file in its place.
         testing::write_file(h.layout().dev_console, "", 0600);
       },
       "(console_device_probe): /dev/console is not a real character device"},
      {"ConsoleMissing", [](ScriptedHost& h) { ::unlink(h.layout().dev_console.c_str()); },
       "(console_device_probe): No such file or directory (os error 2)"},
      {"DirectoryRecordDisagrees", [](ScriptedHost& h) { h.set("dscl.out", record(h, "502")); },
       "(directory_identity_mismatch): directory-service name, uid, or gid does not match the console user"},
      {"SessionDisagrees",
       [](ScriptedHost& h) { h.set("scutil.out", store_answer("alice", "501", session("alice", "503"))); },
       "(session_identity_mismatch): console device/dynamic-store session identity does not match"},
      {"DirectoryServiceFails",
       [](ScriptedHost& h) {
         h.set("dscl.out", "");
         h.set("dscl.err", "<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)\n");
         h.set("dscl.status", "56");
       },
       "(directory_service_probe): <dscl_cmd> DS Error: -14136 (eDSRecordNotFound)"},
      {"DynamicStoreFails",
       [](ScriptedHost& h) {
         // No stderr text is set, so the detail is empty and the expected message ends right after
         // the colon and space.
         h.set("scutil.out", "");
         h.set("scutil.status", "1");
       },
       "(dynamic_store_probe): "},
      {"DynamicStoreNotUtf8", [](ScriptedHost& h) { h.set("scutil.out", "Name : al\xff" "ice\n"); },
       "(dynamic_store_probe): scutil output was not UTF-8: invalid UTF-8 at byte offset 9"},
      {"HomeOutsideUsers",
       [](ScriptedHost& h) {
         // A real directory with the right owner, so its place outside the users directory is the
         // one thing left to refuse.
         h.make_dir("/Volumes/Data/alice", 501, 20);
         h.set("dscl.out", record(h, "501", "/Volumes/Data/alice"));
       },
       "(home_mismatch): home must be a real directory at @ROOT@/Users/alice owned by 501:20"},
      {"HomeThroughSymlink",
       [](ScriptedHost& h) {
         // The rename keeps owner and mode, so the link leads to a home that would pass by itself;
         // being reached through a link is what fails.
         std::filesystem::rename(h.layout().users + "/alice", h.layout().users + "/.alice-real");
         std::filesystem::create_directory_symlink(".alice-real", h.layout().users + "/alice");
       },
       "(home_mismatch): home @ROOT@/Users/alice canonicalizes to @REAL@/Users/.alice-real"},
      {"HomeMissing", [](ScriptedHost& h) { std::filesystem::remove(h.layout().users + "/alice"); },
       "(home_probe): @ROOT@/Users/alice: No such file or directory (os error 2)"},
      {"HomeOwnedBySomeoneElse", [](ScriptedHost& h) { h.make_dir("/Users/alice", 502, 20); },
       "(home_mismatch): home must be a real directory at @ROOT@/Users/alice owned by 501:20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case keeps one breakage from reaching the next. The breakage runs
    // after good_host and overwrites part of it.
    ScriptedHost broken;
    good_host(broken);
    c.breakage(broken);
    std::string expected = prefix + c.message;
    // The root is known only once the host exists, so the marks are filled in here. The canonical
    // path can differ from the root when a temporary directory lies behind a link, as /tmp does on
    // macOS. One replacement per mark is enough, since no message repeats one.
    for (const auto& [mark, path] : {std::pair<std::string, std::string>{"@ROOT@", broken.root()},
                                     {"@REAL@", std::filesystem::canonical(broken.root()).string()}}) {
      if (const auto at = expected.find(mark); at != std::string::npos) expected.replace(at, mark.size(), path);
    }
    auto r = resolve_console_user(broken.layout());
    // Fatal, so a case that resolves ends the test and the cases after it do not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), expected);
    EXPECT_EQ(r.error().exit_status(), 1);
  }
}

TEST_F(ConsoleUserResolution, HangingDynamicStoreTimesOutAfterTwoSeconds) {
  // The rest of the host stays good, so the hang alone decides the result. The runner's timeout
  // text becomes the detail behind the resolver's own code, which is why the step's name appears
  // twice.
  host.set("scutil.hang", "1");
  EXPECT_EQ(failure(), "macOS console-user resolution failed (dynamic_store_probe): macOS package command timed out "
                       "during dynamic_store_probe after 2000ms");
}

}  // namespace
}  // namespace halcyra::macos
