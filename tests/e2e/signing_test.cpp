// The signing stand-ins answer from a real seal: one changed byte of a sealed bundle or binary is
// caught, and Gatekeeper, distribution and stapler checks follow the seal and its notarization.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "e2e_support.hpp"
#include "support/release_fixture.hpp"

namespace halcyra::testing::e2e {
namespace {

// Runs the host's signing tools against a bundle at app_ or a single binary. SetUp makes a new
// host for each test, so a changed byte or a scenario set in one test does not reach the next;
// build() then places the sealed bundle, and status() serves the checks where the exit code alone
// matters.
class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the simulated host needs root";
    // The stapler's answers are read here, so this host has developer tools, as a developer's Mac does.
    host_.emplace(SimulatedHost::default_console_user(), HostProfile{.macos = 15, .developer_tools = true});
    app_ = host_->path("/Applications/Halcyra.app");
  }
  // With notarized false the bundle is still sealed: codesign accepts it, and only the checks that
  // look for notarization fail.
  void build(bool notarized) {
    ReleaseFixture::build_desktop_bundle(app_, SimulatedHost::testhost_binary(), "H4LCYR4Q7X", notarized);
  }
  int status(std::string_view tool, const std::vector<std::string>& args) { return host_->tool(tool, args).status; }

  // Empty until SetUp is past its root check, so a skipped test creates no host. app_ is derived
  // from it and has to be set after it.
  std::optional<SimulatedHost> host_;
  std::string app_;
};

// Inverts the lowest bit of the byte at offset, so the value is sure to change while the file
// keeps its size. A second call at the same offset restores it: 0x41 becomes 0x40, then 0x41
// again. The offset must lie inside the file, or the one-byte read comes back short and the
// assertion fails.
void flip_one_byte(const std::string& path, off_t offset) {
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, offset), 1);
  c = static_cast<char>(c ^ 1);
  ASSERT_EQ(::pwrite(fd, &c, 1, offset), 1);
  ::close(fd);
}

TEST_F(SigningTest, ASealedBundlePassesEveryCheckUntilOneByteChanges) {
  build(true);
  EXPECT_EQ(status("/usr/bin/codesign", {"--verify", "--deep", "--strict", app_}), 0);
  EXPECT_EQ(status("/usr/sbin/spctl", {"--assess", "--type", "execute", app_}), 0);
  EXPECT_EQ(status("/usr/bin/syspolicy_check", {"distribution", app_}), 0);
  EXPECT_EQ(status("/usr/bin/xcrun", {"stapler", "validate", app_}), 0);
  const HostRun display = host_->tool("/usr/bin/codesign", {"-d", "--verbose=4", app_});
  ASSERT_EQ(display.status, 0);
  // The details are expected on stderr, as codesign prints them there, so stdout has to stay
  // empty.
  EXPECT_EQ(display.out, "");
  EXPECT_TRUE(display.err.starts_with("Executable=" + app_ + "/Contents/MacOS/Halcyra\nIdentifier=ai.halcyra.desktop\n"));
  EXPECT_NE(display.err.find("\nTeamIdentifier=H4LCYR4Q7X\n"), std::string::npos) << display.err;

  flip_one_byte(app_ + "/Contents/MacOS/Halcyra", 4096);
  const HostRun verify = host_->tool("/usr/bin/codesign", {"--verify", "--deep", "--strict", app_});
  EXPECT_EQ(verify.status, 1);
  EXPECT_EQ(verify.err, app_ + ": a sealed resource is missing or invalid\nfile modified: " + app_ +
                            "/Contents/MacOS/Halcyra\n");
  EXPECT_EQ(status("/usr/sbin/spctl", {"--assess", "--type", "execute", app_}), 3);
  EXPECT_EQ(status("/usr/bin/syspolicy_check", {"distribution", app_}), 70);

  // An added file breaks the seal as well.
  flip_one_byte(app_ + "/Contents/MacOS/Halcyra", 4096);
  // The second flip at 4096 has undone the first. Seeing the seal hold again proves that the
  // failure below comes from the added file and not from the earlier change.
  EXPECT_EQ(status("/usr/bin/codesign", {"--verify", "--strict", app_}), 0);
  write_file(app_ + "/Contents/extra", "x");
  EXPECT_EQ(status("/usr/bin/codesign", {"--verify", "--strict", app_}), 1);
}

TEST_F(SigningTest, ABinaryCarriesItsOwnSeal) {
  const std::string bin = host_->path("/tmp/halcyra-agentd");
  // A copy, because the test seals and then alters the file, and the original is the program that
  // the other tests run.
  std::filesystem::copy_file(SimulatedHost::testhost_binary(), bin);
  const HostRun unsigned_run = host_->tool("/usr/bin/codesign", {"--verify", "--strict", bin});
  EXPECT_EQ(unsigned_run.status, 1);
  EXPECT_EQ(unsigned_run.err, bin + ": code object is not signed at all\n");
  ASSERT_EQ(run_process({SimulatedHost::testhost_binary(), "seal", "--team", "H4LCYR4Q7X", bin}, {}).status, 0);
  EXPECT_EQ(status("/usr/bin/codesign", {"--verify", "--strict", bin}), 0);
  // One changed byte in a lone binary is reported as an invalid signature, unlike the bundle
  // above, where the message names the modified file.
  flip_one_byte(bin, 100);
  const HostRun tampered = host_->tool("/usr/bin/codesign", {"--verify", "--strict", bin});
  EXPECT_EQ(tampered.status, 1);
  EXPECT_EQ(tampered.err, bin + ": invalid signature (code or signature have been modified)\n");
}

TEST_F(SigningTest, MissingNotarizationFailsGatekeeperDistributionAndStapler) {
  // Two ways to the same answers: a bundle built without notarization, then a notarized one whose
  // notarization the scenario hides. The false round goes first, while the scenario is not yet set
  // on the host that both rounds share.
  for (const bool by_scenario : {false, true}) {
    SCOPED_TRACE(by_scenario ? "notarization-missing scenario" : "seal without notarization");
    std::filesystem::remove_all(app_);
    build(/*notarized=*/by_scenario);
    if (by_scenario) host_->scenario("notarization-missing", "");
    // The seal itself is intact in both rounds, so the rejections that follow are due to
    // notarization alone.
    EXPECT_EQ(status("/usr/bin/codesign", {"--verify", "--deep", "--strict", app_}), 0);
    const HostRun spctl = host_->tool("/usr/sbin/spctl", {"--assess", "--type", "execute", app_});
    EXPECT_EQ(spctl.status, 3);
    EXPECT_EQ(spctl.err, app_ + ": rejected\n");
    const HostRun check = host_->tool("/usr/bin/syspolicy_check", {"distribution", app_});
    EXPECT_EQ(check.status, 70);
    // A broken seal also ends in 70, so the Notary Error line is what tells the two causes apart.
    EXPECT_NE(check.out.find("    Type: Notary Error \n"), std::string::npos) << check.out;
    const HostRun staple = host_->tool("/usr/bin/xcrun", {"stapler", "validate", app_});
    EXPECT_EQ(staple.status, 65);
    EXPECT_EQ(staple.err, app_ + " does not have a ticket stapled to it.\n");
  }
}

}  // namespace
}  // namespace halcyra::testing::e2e
