// The package run on every supported macOS: a fresh install, an upgrade, an upgrade that fails and is
// rolled back, and an upgrade cut short that the next run finishes, one after the other on one Mac
// of each release. The releases are built once and served to all six Macs.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>

#include "e2e_support.hpp"
#include "support/release_fixture.hpp"

namespace halcyra::testing::e2e {
namespace {

namespace fs = std::filesystem;

struct Releases {
  ReleaseFixture first{ReleaseOptions{.version = "1.2.3"}};
  ReleaseFixture second{ReleaseOptions{.version = "1.3.0"}};
  ReleaseFixture third{ReleaseOptions{.version = "1.4.0"}};
};

std::size_t entries_below(const std::string& dir) {
  if (!fs::exists(dir)) return 0;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir)) ++n;
  return n;
}

// Bytes, modes and extended attributes of every entry of a bundle.
std::map<std::string, std::string> bundle_image(const std::string& app) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(app)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string facts = std::to_string(st.st_mode) + (S_ISREG(st.st_mode) ? " " + read_file(e.path()) : "");
    for (const auto& [name, value] : SimulatedHost::xattrs(e.path())) facts += " [" + name + "=" + value + "]";
    out[fs::relative(e.path(), app)] = facts;
  }
  return out;
}

// The live Desktop processes of the host, by their executable.
std::vector<pid_t> desktops(const SimulatedHost& host) {
  std::vector<pid_t> out;
  const std::string exe = host.path("/Applications/Halcyra.app/Contents/MacOS/Halcyra");
  for (pid_t pid : processes_of_host(host.root())) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == exe) out.push_back(pid);
  }
  return out;
}

class ProfileMatrix : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() == 0) releases_ = std::make_unique<Releases>();
  }
  static void TearDownTestSuite() { releases_.reset(); }
  static std::unique_ptr<Releases> releases_;
};
std::unique_ptr<Releases> ProfileMatrix::releases_;

TEST_P(ProfileMatrix, InstallUpgradeFailedUpgradeAndInterruptedUpgrade) {
  HALCYRA_REQUIRE_ROOT();
  SimulatedHost host(SimulatedHost::default_console_user(), HostProfile{.macos = GetParam()});
  host.scenario("launchd-throttle-seconds", "0");
  const std::string app = host.path("/Applications/Halcyra.app");
  const std::string area = host.path("/private/var/tmp/halcyra-installer-transactions/5501");
  const auto install = [&](const ReleaseFixture& r) {
    return host.run_installer({"--macos-pkg-postinstall", "--manifest-file", r.manifest_path()});
  };
  const auto is = [&](const ReleaseFixture& r) {
    return read_file(app + "/Contents/_CodeSignature/CodeResources") ==
           read_file(r.desktop_bundle_path() + "/Contents/_CodeSignature/CodeResources");
  };

  {
    SCOPED_TRACE("install");
    const HostRun run = install(releases_->first);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(is(releases_->first));
    EXPECT_EQ(desktops(host).size(), 1u);
  }
  {
    SCOPED_TRACE("upgrade");
    const HostRun run = install(releases_->second);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(is(releases_->second));
    EXPECT_TRUE(eventually([&] { return desktops(host).size() == 1; }));
    EXPECT_EQ(entries_below(area), 0u);
  }
  {
    SCOPED_TRACE("failed upgrade");
    ASSERT_TRUE(eventually([&] { return SimulatedHost::xattrs(app).contains("com.apple.lastuseddate#PS"); }));
    const auto before = bundle_image(app);
    fail_the_launch(host, true);  // the launch step fails after the exchange; the upgrade's Desktop runs
    const HostRun run = install(releases_->third);
    host.clear_scenario("launchctl-list");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(bundle_image(app), before);
    EXPECT_EQ(host.tool("/usr/bin/codesign", {"--verify", "--deep", "--strict", app}).status, 0);
    EXPECT_EQ(entries_below(area), 0u);
  }
  {
    SCOPED_TRACE("interrupted upgrade");
    // The run is killed at its first probe of the launched Desktop: the new bundle is published and
    // running, the transaction unfinished. The next run of the same package finishes the install.
    const nlohmann::json kill = {
        {"run",
         {"/bin/sh", "-c",
          "p=$PPID; while [ \"$p\" -gt 1 ]; do case \"$(readlink /proc/$p/exe)\" in */halcyra-testhost-core) "
          "kill -KILL $p; exit 0;; esac; p=$(cut -d' ' -f4 /proc/$p/stat); done"}},
        {"once", true}};
    host.scenario("lsof", kill.dump());
    const HostRun cut = install(releases_->third);
    EXPECT_EQ(cut.status, -1) << cut.err;
    EXPECT_GT(entries_below(area), 0u);
    const HostRun run = install(releases_->third);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(is(releases_->third));
    EXPECT_TRUE(eventually([&] { return desktops(host).size() == 1; }));
    EXPECT_EQ(entries_below(area), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMacOS, ProfileMatrix, ::testing::ValuesIn(HostProfile::releases()),
                         [](const auto& p) { return "macOS" + std::to_string(p.param); });

}  // namespace
}  // namespace halcyra::testing::e2e
