// plutil, ditto and lsof as the Desktop steps use them: values out of a real Info.plist, zip archives
// that keep modes through a round trip, and the text mappings of a live process.
#include <sys/stat.h>

#include <filesystem>

#include "e2e_support.hpp"
#include "support/release_fixture.hpp"

namespace halcyra::testing::e2e {
namespace {

// The host is optional so that it is built only after the root check. A skip in SetUp keeps the
// test body from running, so the bodies can dereference host_ without asking.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the simulated host needs root";
    host_.emplace();
  }
  std::optional<SimulatedHost> host_;
};

TEST_F(FileToolsTest, PlutilExtractsRawValuesAndFailsLikeTheRealTool) {
  const std::string app = host_->path("/tmp/Halcyra.app");
  ReleaseFixture::build_desktop_bundle(app, SimulatedHost::testhost_binary(), "H4LCYR4Q7X", true);
  const std::string info = app + "/Contents/Info.plist";
  const HostRun exe = host_->tool("/usr/bin/plutil", {"-extract", "CFBundleExecutable", "raw", info});
  EXPECT_EQ(exe.status, 0);
  EXPECT_EQ(exe.out, "Halcyra\n");
  EXPECT_EQ(host_->tool("/usr/bin/plutil", {"-extract", "CFBundleIdentifier", "raw", info}).out, "ai.halcyra.desktop\n");
  const std::string not_plist = host_->path("/tmp/not-a-plist");
  write_file(not_plist, "{ this is not a property list");
  // A missing key in a good plist and an ordinary key in a file that is no plist must look the
  // same to the caller: status 1, nothing on standard output and the same message.
  for (const auto& [file, key] : {std::pair{info, std::string("CFBundleMissing")}, std::pair{not_plist, std::string("CFBundleExecutable")}}) {
    const HostRun missing = host_->tool("/usr/bin/plutil", {"-extract", key, "raw", file});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, file + ": Could not extract value, error: No value at that key path or invalid key path: " + key + "\n");
  }
}

TEST_F(FileToolsTest, DittoRoundTripKeepsTheParentNameBytesAndModes) {
  const std::string app = host_->path("/tmp/src/Halcyra.app");
  ReleaseFixture::build_desktop_bundle(app, SimulatedHost::testhost_binary(), "H4LCYR4Q7X", true);
  ::chmod((app + "/Contents/Info.plist").c_str(), 0600);
  // The seal has to be in place before the archive is made, since the codesign check near the end
  // verifies it on the unpacked copy.
  ASSERT_EQ(run_process({SimulatedHost::testhost_binary(), "seal", "--team", "H4LCYR4Q7X", app}, {}).status, 0);
  const std::string zip = host_->path("/tmp/Halcyra.zip");
  // --keepParent stores Halcyra.app itself as the top entry, so unpacking into /tmp/out yields
  // /tmp/out/Halcyra.app; without it the bundle's contents would land directly in /tmp/out.
  ASSERT_EQ(host_->tool("/usr/bin/ditto", {"-c", "-k", "--sequesterRsrc", "--keepParent", app, zip}).status, 0);
  const std::string out = host_->path("/tmp/out");
  ASSERT_EQ(host_->tool("/usr/bin/ditto", {"-x", "-k", zip, out}).status, 0);
  // The empty entry stands for the bundle folder itself, so its own mode is compared too.
  for (const char* rel : {"", "/Contents", "/Contents/Info.plist", "/Contents/MacOS/Halcyra",
                          "/Contents/_CodeSignature/CodeResources"}) {
    struct stat a {}, b {};
    ASSERT_EQ(::lstat((app + rel).c_str(), &a), 0);
    ASSERT_EQ(::lstat((out + "/Halcyra.app" + rel).c_str(), &b), 0) << rel;
    EXPECT_EQ(a.st_mode, b.st_mode) << rel;
    // st_mode covers file type and permission bits for each entry; bytes are compared for regular
    // files only, as a folder has none to read.
    if (S_ISREG(a.st_mode)) {
      EXPECT_EQ(read_file(app + rel), read_file(out + "/Halcyra.app" + rel)) << rel;
    }
  }
  EXPECT_EQ(host_->tool("/usr/bin/codesign", {"--verify", "--strict", out + "/Halcyra.app"}).status, 0);
  EXPECT_EQ(host_->tool("/usr/bin/ditto", {"-x", "-k", host_->path("/tmp/none.zip"), out}).status, 1);
}

TEST_F(FileToolsTest, LsofListsTheExecutableOfALiveProcessOnly) {
  const std::string app = host_->path("/Applications/Halcyra.app");
  ReleaseFixture::build_desktop_bundle(app, SimulatedHost::testhost_binary(), "H4LCYR4Q7X", true);
  const std::string exe = app + "/Contents/MacOS/Halcyra";
  JobPlist job;
  job.label = "ai.halcyra.desktop.install-launch." + std::string(64, 'a');
  job.arguments = {exe};
  const std::string plist = install_agent_plist(*host_, job);
  ASSERT_EQ(host_->launchctl_as_console({"bootstrap", "gui/5501", plist}).status, 0);
  std::string pid;
  // The job may not have a pid yet when bootstrap returns, so print is asked until a pid line
  // shows up; a failed print also reads as empty and is retried.
  ASSERT_TRUE(eventually([&] {
    pid = print_field(host_->launchctl_as_console({"print", "gui/5501/" + job.label}).out, "pid");
    return !pid.empty();
  }));
  const HostRun lsof = host_->tool("/usr/sbin/lsof", {"-a", "-p", pid, "-d", "txt", "-Fn"});
  ASSERT_EQ(lsof.status, 0);
  // With -Fn each line begins with its field letter: p for the pid, f for the descriptor, n for
  // the path. Only the start is compared because other text mappings, such as shared libraries,
  // may follow the executable.
  EXPECT_TRUE(lsof.out.starts_with("p" + pid + "\nftxt\nn" + exe + "\n")) << lsof.out;
  ASSERT_EQ(host_->launchctl_as_console({"bootout", "gui/5501/" + job.label}).status, 0);
  // The same pid is asked about again after bootout has ended the process, so the empty answer and
  // status 1 come from its absence and not from a wrong argument.
  const HostRun gone = host_->tool("/usr/sbin/lsof", {"-a", "-p", pid, "-d", "txt", "-Fn"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
}

}  // namespace
}  // namespace halcyra::testing::e2e
