// A stock Mac, not a kind one: the earlier Desktop carries the metadata macOS gives a used or
// downloaded app, its user may have altered it (or alter it while the run archives it), and a Mac
// of 11 to 13 has neither syspolicy_check nor developer tools. Every install must go ahead or stop
// cleanly, and every rollback must put back exactly what was there.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "e2e_support.hpp"
#include "support/release_fixture.hpp"

namespace halcyra::testing::e2e {
namespace {

namespace fs = std::filesystem;

HostRun install(const SimulatedHost& host, const ReleaseFixture& release) {
  return host.run_installer({"--macos-pkg-postinstall", "--manifest-file", release.manifest_path()});
}

std::size_t entries_below(const std::string& dir) {
  if (!fs::exists(dir)) return 0;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir)) ++n;
  return n;
}

// Every entry of a bundle: owner, mode, bytes and extended attributes, by relative path. The Finder's
// mark of the last use counts by its presence: a rollback opens the earlier Desktop again for its
// user, which renews the date, as any use of the app does.
std::map<std::string, std::string> bundle_image(const std::string& app) {
  std::map<std::string, std::string> out;
  const auto add = [&](const std::string& path, const std::string& rel) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::string facts = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                        std::to_string(st.st_mode) + (S_ISREG(st.st_mode) ? " " + read_file(path) : "");
    for (const auto& [name, value] : SimulatedHost::xattrs(path)) {
      facts += " [" + name + "=" + (name == "com.apple.lastuseddate#PS" ? std::string("(used)") : value) + "]";
    }
    out[rel] = facts;
  };
  add(app, ".");
  for (const auto& e : fs::recursive_directory_iterator(app)) add(e.path(), fs::relative(e.path(), app));
  return out;
}

std::vector<std::string> applications(const SimulatedHost& host) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(host.path("/Applications"))) names.push_back(e.path().filename());
  return names;
}

int codesign_verify(const SimulatedHost& host, const std::string& app) {
  return host.tool("/usr/bin/codesign", {"--verify", "--deep", "--strict", app}).status;
}

// The earlier Desktop as its user left it, before the upgrade that replaces it.
struct EarlierDesktop {
  const char* what;
  // Done to the installed bundle ({app}) before the upgrade; empty for nothing.
  void (*prepare)(const SimulatedHost& host, const std::string& app);
  bool signature_verifies;  // whether the earlier bundle's own signature still verifies
};

void user_writes(const SimulatedHost& host, const std::string& path, std::string_view bytes) {
  host.user_file(path, bytes, 0644);
}

const EarlierDesktop kEarlier[] = {
    // Launched by the first install: LaunchServices marked the bundle (com.apple.lastuseddate#PS).
    {"opened", [](const SimulatedHost&, const std::string&) {}, true},
    // Fetched by its user from the web: every entry carries the quarantine (and provenance from 13).
    {"downloaded", [](const SimulatedHost& host, const std::string& app) { host.mark_downloaded(app); }, true},
    // Altered by its user: its seal is broken, yet it is what the rollback must put back.
    {"altered",
     [](const SimulatedHost& host, const std::string& app) {
       user_writes(host, app + "/Contents/user-note.txt", "remember the milk\n");
     },
     false},
};

// An upgrade over each earlier Desktop whose new Desktop never starts: the run fails at the launch
// and the rollback puts back exactly the earlier bundle (bytes, modes, owners and Mac metadata),
// whose signature verifies again when it did before; nothing is left in /Applications or in the
// transaction area. Before the mend, the backup's "__MACOSX/" made every such rollback fail at the
// archive check (and an altered bundle refused every install at the preflight).
TEST(StockMacTest, UpgradeOverAUsedDownloadedOrAlteredDesktopRollsBackToExactlyIt) {
  HALCYRA_REQUIRE_ROOT();
  ReleaseFixture release;
  ReleaseFixture newer(ReleaseOptions{.version = "1.3.0"});
  for (const EarlierDesktop& earlier : kEarlier) {
    SCOPED_TRACE(earlier.what);
    SimulatedHost host;
    host.scenario("launchd-throttle-seconds", "0");
    const std::string app = host.path("/Applications/Halcyra.app");
    const HostRun first = install(host, release);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(eventually([&] { return SimulatedHost::xattrs(app).contains("com.apple.lastuseddate#PS"); }));
    earlier.prepare(host, app);
    const auto before = bundle_image(app);

    fail_the_launch(host, true);  // the Desktop the first install launched runs
    const HostRun upgrade = install(host, newer);
    host.clear_scenario("launchctl-list");
    EXPECT_EQ(upgrade.status, 1) << upgrade.err;
    EXPECT_NE(upgrade.err.find("install_launch_purge"), std::string::npos) << upgrade.err;
    EXPECT_EQ(bundle_image(app), before);
    EXPECT_EQ(codesign_verify(host, app) == 0, earlier.signature_verifies);
    EXPECT_EQ(applications(host), std::vector<std::string>{"Halcyra.app"});
    EXPECT_EQ(entries_below(host.path("/private/var/tmp/halcyra-installer-transactions/5501")), 0u);

    // And the same upgrade, once the new Desktop starts, replaces whatever the earlier one was.
    const HostRun again = install(host, newer);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(app + "/Contents/_CodeSignature/CodeResources"),
              read_file(newer.desktop_bundle_path() + "/Contents/_CodeSignature/CodeResources"));
    EXPECT_EQ(codesign_verify(host, app), 0);
  }
}

// The user changes their own bundle while the run archives it (at ditto -c). Whatever the archive
// caught is what the rollback puts back, checked against the digests the run took of its own
// archive: the failed upgrade ends rolled back, and the next run installs. Before the mend the
// restore's signature check refused the archived copy ("file added") for good.
TEST(StockMacTest, UserEditDuringTheBackupNeverStrandsTheMac) {
  HALCYRA_REQUIRE_ROOT();
  HostWithRelease fixture;
  SimulatedHost& host = fixture.host;
  host.scenario("launchd-throttle-seconds", "0");
  const std::string app = host.path("/Applications/Halcyra.app");
  ASSERT_EQ(install(host, fixture.release).status, 0);
  ReleaseFixture newer(ReleaseOptions{.version = "1.3.0"});

  const std::string note = app + "/Contents/user-note.txt";
  const nlohmann::json hook = {
      {"run", {"/bin/sh", "-c", "printf note > " + note + " && chown 5501:5020 " + note}}, {"once", true}};
  host.scenario("ditto-c", hook.dump());
  // The launch step fails after the exchange (a Desktop made to fail can be caught alive by the
  // launch check just before it exits, so the failure is launchd's).
  fail_the_launch(host, true);
  const HostRun upgrade = install(host, newer);
  host.clear_scenario("launchctl-list");
  EXPECT_EQ(upgrade.status, 1) << upgrade.err;
  EXPECT_NE(upgrade.err.find("install_launch_purge"), std::string::npos) << upgrade.err;
  EXPECT_EQ(read_file(note), "note");  // what the archive caught is back, the user's file with it
  EXPECT_EQ(applications(host), std::vector<std::string>{"Halcyra.app"});
  EXPECT_EQ(entries_below(host.path("/private/var/tmp/halcyra-installer-transactions/5501")), 0u);

  const HostRun again = install(host, newer);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(fs::exists(note));
}

// An earlier bundle that no archive can restore (its user put a link in it) stops the install
// before anything is published, with the backup's error, and leaves the Mac as it was.
TEST(StockMacTest, UnrestorableEarlierDesktopStopsTheInstallBeforePublishing) {
  HALCYRA_REQUIRE_ROOT();
  HostWithRelease fixture;
  SimulatedHost& host = fixture.host;
  host.scenario("launchd-throttle-seconds", "0");
  const std::string app = host.path("/Applications/Halcyra.app");
  ASSERT_EQ(install(host, fixture.release).status, 0);
  const std::string link = app + "/Contents/Resources-link";
  ASSERT_EQ(::symlink("/etc", link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 5501, 5020), 0);
  const auto before = bundle_image(app);
  ReleaseFixture newer(ReleaseOptions{.version = "1.3.0"});
  const HostRun upgrade = install(host, newer);
  EXPECT_EQ(upgrade.status, 1) << upgrade.err;
  EXPECT_NE(upgrade.err.find("desktop_backup_archive: the earlier Desktop cannot be restored from its backup: "),
            std::string::npos)
      << upgrade.err;
  EXPECT_EQ(bundle_image(app), before);
  EXPECT_EQ(applications(host), std::vector<std::string>{"Halcyra.app"});
  EXPECT_EQ(entries_below(host.path("/private/var/tmp/halcyra-installer-transactions/5501")), 0u);
}

// Each supported macOS: its tools as that release ships them, a notarized Desktop installed and an
// unnotarized one refused. Before the mend, 11 to 13 refused every Desktop: notarization was asked
// of `xcrun stapler`, which a Mac without developer tools cannot run.
TEST(StockMacTest, EveryMacOSInstallsANotarizedDesktopAndRefusesAnUnnotarizedOne) {
  HALCYRA_REQUIRE_ROOT();
  ReleaseFixture notarized;
  ReleaseFixture unnotarized(ReleaseOptions{.version = "1.2.4", .desktop_notarized = false});
  const std::string xcrun_error = read_file(source_path("tests/fixtures/macos/xcrun-no-developer-tools.stderr.txt"));
  for (const int macos : HostProfile::releases()) {
    SCOPED_TRACE("macOS " + std::to_string(macos));
    SimulatedHost host(SimulatedHost::default_console_user(), HostProfile{.macos = macos});
    host.scenario("launchd-throttle-seconds", "0");
    EXPECT_EQ(fs::exists(host.path("/usr/bin/syspolicy_check")), macos >= 14);
    const HostRun xcrun = host.tool("/usr/bin/xcrun", {"stapler", "validate", host.path("/Applications")});
    EXPECT_EQ(xcrun.status, 1);
    EXPECT_EQ(xcrun.err, xcrun_error.ends_with("\n") ? xcrun_error : xcrun_error + "\n");
    const std::string disabled = host.launchctl_as_console({"print-disabled", "gui/5501"}).out;

    const HostRun refused = install(host, unnotarized);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("desktop_gatekeeper: "), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(host.path("/Applications/Halcyra.app")));

    const HostRun run = install(host, notarized);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(codesign_verify(host, host.path("/Applications/Halcyra.app")), 0);
    const std::string after = host.launchctl_as_console({"print-disabled", "gui/5501"}).out;
    const std::string disabled_word = macos <= 12 ? "\"ai.halcyra.agentd\" => true" : "\"ai.halcyra.agentd\" => disabled";
    EXPECT_NE(after.find(disabled_word), std::string::npos) << after << disabled;
  }
}

}  // namespace
}  // namespace halcyra::testing::e2e
