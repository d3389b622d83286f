// The package run as macOS runs it: the test program, as root, with the console user logged in and
// a signed release on the loopback server, through every host step of the simulated Mac.
#include <nlohmann/json.hpp>

#include <filesystem>

#include "e2e_support.hpp"
#include "support/release_fixture.hpp"

namespace halcyra::testing::e2e {
namespace {

TEST(PackageRunTest, FreshMacInstallsTakesOverAndLaunches) {
  HALCYRA_REQUIRE_ROOT();
  HostWithRelease fixture;
  SimulatedHost& host = fixture.host;
  host.scenario("launchd-throttle-seconds", "0");
  const HostRun run = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", fixture.release.manifest_path()});
  if (run.status != 0) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(host.path("/private/var/tmp/halcyra-installer-transactions"))) {
      std::cerr << e.path() << "\n";
      if (e.path().filename() == "journal.json") std::cerr << read_file(e.path()) << "\n";
    }
  }
  ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
}

}  // namespace
}  // namespace halcyra::testing::e2e
