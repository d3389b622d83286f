// The installer's test program runs the product's code against the simulated host, while the product
// binary itself never takes its layout from the environment.
#include <filesystem>
#include <fstream>

#include "e2e_support.hpp"

namespace halcyra::testing::e2e {
namespace {

// Every name below the root with its owner, mode and size, except the harness's own directory.
std::map<std::string, std::string> tree_snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().string().substr(root.size());
    if (rel.starts_with("/.testhost")) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out[rel] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode) + " " +
               std::to_string(S_ISREG(st.st_mode) ? st.st_size : 0);
  }
  return out;
}

TEST(ProgramTest, ProductBinaryTakesNoLayoutFromItsEnvironment) {
  HALCYRA_REQUIRE_ROOT();
  SimulatedHost host;
  const std::vector<std::string> args = {"--manifest-file", source_path("examples/halcyra.json"), "--dry-run",
                                         "--plan-json"};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + host.home("alice"),
                                  "HALCYRA_TESTHOST_ROOT=" + host.root()};
  std::vector<std::string> argv = {binary_path("halcyra-installer-core")};
  argv.insert(argv.end(), args.begin(), args.end());
  const HostRun product = run_process(argv, env);
  ASSERT_EQ(product.status, 0) << product.err;
  const HostRun simulated = host.run_installer(args);
  ASSERT_EQ(simulated.status, 0) << simulated.err;
  // The temporary directory of the plan comes from the layout: rooted only in the test program.
  EXPECT_NE(simulated.out.find("\"" + host.path("/tmp")), std::string::npos) << simulated.out;
  EXPECT_EQ(product.out.find("\"" + host.path("/tmp")), std::string::npos) << product.out;

  std::ifstream binary(binary_path("halcyra-installer-core"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(binary)), {});
  EXPECT_EQ(bytes.find("HALCYRA_TESTHOST_ROOT"), std::string::npos);
}

TEST(ProgramTest, TestProgramRefusesToRunWithoutASimulatedRoot) {
  const HostRun r = run_process({binary_path("testhost/halcyra-testhost-core"), "--version"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.status, 70);
}

// The package run now reaches the macOS platform for the console user: with the release server
// unreachable it fails at the download, before any host step, and leaves the user's home and the
// Applications folder exactly as they were (only the per-host fence and the private transaction
// base remain, as after any package run).
TEST(ProgramTest, PackageRunForTheConsoleUserFailsAtTheDownloadAndChangesNoHome) {
  HALCYRA_REQUIRE_ROOT();
  SimulatedHost host;
  auto before = tree_snapshot(host.root());
  const HostRun r = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", source_path("examples/halcyra.json")});
  EXPECT_TRUE(r.err.starts_with("halcyra-installer-core: download of ")) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto after = tree_snapshot(host.root());
  after.erase("/private/var/tmp/halcyra-install-uninstall");
  after.erase("/private/var/tmp/halcyra-install-uninstall/5501.generation.fence");
  after.erase("/private/var/tmp/halcyra-installer-transactions");
  // The run's own log, root's and outside every home, records the failure.
  for (const char* logged : {"/Library", "/Library/Logs", "/Library/Logs/Halcyra", "/Library/Logs/Halcyra/installer.log"}) {
    EXPECT_EQ(after.erase(logged), 1u) << logged;
  }
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace halcyra::testing::e2e
