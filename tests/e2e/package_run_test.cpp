// The package run as macOS runs it: the test program, as root, with the console user logged in and
// a signed release on the loopback server, through every host step of the simulated Mac.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>

#include "e2e_support.hpp"
#include "support/release_fixture.hpp"

namespace halcyra::testing::e2e {
namespace {

ino_t inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::size_t entries_below(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return 0;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(dir)) ++n;
  return n;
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

  const ino_t desktop_inode = inode(host.path("/Applications/Halcyra.app"));
  const HostRun again = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", fixture.release.manifest_path()});
  ASSERT_EQ(again.status, 0) << again.err << "\n" << again.out;
  EXPECT_EQ(read_file(agentd), read_file(fixture.release.agentd_path()));
  EXPECT_EQ(inode(host.path("/Applications/Halcyra.app")), desktop_inode);
  EXPECT_EQ(entries_below(host.path("/private/var/tmp/halcyra-installer-transactions/5501")), 0u);
}

}  // namespace
}  // namespace halcyra::testing::e2e
