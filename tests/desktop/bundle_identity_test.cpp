// Signature verdicts and the bundle identity through the tool stand-ins on a rooted host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "desktop_fixture.hpp"
#include "macos/desktop/bundle_identity.hpp"
#include "macos/desktop/bundle_tree.hpp"

namespace halcyra::macos::desktop {
namespace {

using testing::DesktopHostFixture;

// Counting decides before the value does: two TeamIdentifier lines give nothing even when both say
// A, because the result must be unique. Blanks and a carriage return around a line are dropped,
// while an empty value and "not set" count as no team at all.
TEST(TeamIdentifier, OnlyOneRealValueCounts) {
  struct Case {
    const char* stderr_text;
    std::optional<std::string> team;
  };
  const Case cases[] = {
      {"Identifier=x\nTeamIdentifier=ABCDE12345\n", "ABCDE12345"},
      {"  TeamIdentifier=ABCDE12345  \r\n", "ABCDE12345"},
      {"TeamIdentifier=A\nTeamIdentifier=B\n", std::nullopt},
      {"TeamIdentifier=A\nTeamIdentifier=A\n", std::nullopt},
      {"TeamIdentifier=\n", std::nullopt},
      {"Identifier=x\n", std::nullopt},
      {"TeamIdentifier=not set\n", std::nullopt},  // ad-hoc and platform signatures
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed text names the row that
  // failed.
  for (const auto& c : cases) EXPECT_EQ(unique_team_identifier(c.stderr_text), c.team) << c.stderr_text;
}

class IdentityTest : public DesktopHostFixture {
 protected:
  // The bundle lives at a path named after its variant, so a second call with the same variant in
  // one test would reuse that path. The ownership result is checked with EXPECT because a fatal
  // ASSERT returns without a value and cannot compile in a function that returns a string.
  std::string owned_bundle(std::string_view variant) {
    const std::string b = make_bundle(tmp_ / std::string(variant), variant);
    EXPECT_TRUE(apply_desktop_ownership(b, testing::kConsoleUid, testing::kConsoleGid).has_value());
    return b;
  }
};

TEST_F(IdentityTest, IdentityOfASignedOwnedBundle) {
  const std::string b = owned_bundle("one");
  auto id = compute_desktop_identity(host, b);
  // This has to be fatal: the lines below dereference id, which holds no identity on failure.
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->digest_kind, "app_tree_v1");
  EXPECT_EQ(id->executable, "Halcyra");
  EXPECT_EQ(id->bundle_identifier, "ai.halcyra.desktop");
  EXPECT_EQ(id->team_identifier, "HALCYRA123");
  // Only the length is pinned, so the fixture's contents can change without a new expected digest.
  EXPECT_EQ(id->digest.size(), 64u);
  // With syspolicy_check present, the notarization verdict is its own and the stapler is not asked.
  EXPECT_NE(calls().find("syspolicy_check distribution " + b), std::string::npos);
  EXPECT_EQ(calls().find("xcrun stapler"), std::string::npos);
}

// A Mac without syspolicy_check (macOS 11 to 13) and without developer tools: Gatekeeper's verbose
// verdict is the notarization evidence, and xcrun, a shim that fails there, is never asked.
TEST_F(IdentityTest, GatekeeperSourceIsTheNotarizationEvidenceWhereSyspolicyCheckIsMissing) {
  const std::string b = owned_bundle("one");
  // The removal is asserted because with the tool still in place the assessment would take the
  // other route and this test would prove nothing about the fallback.
  ASSERT_EQ(::unlink(host.layout.syspolicy_check.c_str()), 0);
  auto ok = assess_desktop_signature(host, b);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_NE(calls().find("spctl --assess --type execute -v " + b), std::string::npos) << calls();
  EXPECT_EQ(calls().find("xcrun"), std::string::npos);
  // Accepted, but from a source that is not a notarization: refused.
  scenario("spctl-assess", {{"exit", 0}, {"stderr", b + ": accepted\nsource=Developer ID\n"}});
  // The bundle is the one accepted above and spctl still exits 0, so only the changed source line
  // can cause the refusal.
  auto r = assess_desktop_signature(host, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step(), "desktop_notarization");
  EXPECT_TRUE(r.error().message().ends_with(b + " is not notarized: Gatekeeper reported source \"Developer ID\""))
      << r.error().message();
}

// The parser reports a source without judging it: "Mac App Store" comes back as it stands, and
// refusing a wrong source is left to the assessment. It needs an accepted verdict and a single
// source line, so a second line voids even a notarized first one.
TEST(GatekeeperSourceTest, ReadsTheSourceOfAnAcceptedAssessmentOnly) {
  const auto fixture = [](const char* name) {
    return testing::read_file(testing::source_path("tests/fixtures/macos/" + std::string(name)));
  };
  struct Case {
    std::string text;
    std::optional<std::string> source;
  };
  const std::vector<Case> cases = {
      {fixture("spctl-assess-notarized.txt"), "Notarized Developer ID"},
      {fixture("spctl-assess.txt"), std::nullopt},  // rejected
      {"/A.app: accepted\nsource=Mac App Store\n", "Mac App Store"},
      {"/A.app: accepted\n", std::nullopt},
      {"/A.app: rejected\nsource=Notarized Developer ID\n", std::nullopt},
      {"/A.app: accepted\nsource=Notarized Developer ID\nsource=Developer ID\n", std::nullopt},
      {"/A.app: accepted\r\n  source=Notarized Developer ID  \r\norigin=Developer ID Application: X (T)\n",
       "Notarized Developer ID"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gatekeeper_source(c.text), c.source) << c.text;
}

TEST_F(IdentityTest, SealCatchesOneChangedByte) {
  const std::string b = owned_bundle("one");
  // The text ends in "onf" where the variant is "one", and the bundle is not sealed again.
  // Restoring the owner afterwards keeps the ownership check from refusing first, which would
  // report desktop_ownership instead.
  testing::write_file(b + "/Contents/Resources/strings.txt", "resources of onf\n", 0644);
  ::chown((b + "/Contents/Resources/strings.txt").c_str(), testing::kConsoleUid, testing::kConsoleGid);
  auto r = compute_desktop_identity(host, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step(), "desktop_codesign");
}

TEST_F(IdentityTest, TeamIdentifierRuleAppliesToRealCodesignOutput) {
  const std::string b = owned_bundle("one");
  // The placeholder, two competing teams and no team line at all must end in the same refusal.
  for (const char* output : {"TeamIdentifier=not set\n", "TeamIdentifier=A\nTeamIdentifier=B\n", ""}) {
    scenario("codesign-display", {{"exit", 0},
                                  {"stderr", "Executable=" + b + "/Contents/MacOS/Halcyra\nIdentifier=ai.halcyra.desktop\n" +
                                                 output}});
    auto r = compute_desktop_identity(host, b);
    ASSERT_FALSE(r.has_value()) << output;
    EXPECT_EQ(r.error().step(), "desktop_codesign_identity");
    EXPECT_TRUE(r.error().message().ends_with("codesign returned no unique TeamIdentifier"));
  }
}

TEST_F(IdentityTest, ForeignOwnerFailsBeforeAnyTool) {
  // Ownership is deliberately not applied here: the bundle keeps the owner of the process that
  // built it, and the expected 0:0 holds only when the tests run as root.
  const std::string b = make_bundle(tmp_ / "root-owned", "one");
  auto r = validate_desktop_bundle(host, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step(), "desktop_ownership");
  EXPECT_TRUE(r.error().message().ends_with(b + " owner is 0:0, expected 501:20")) << r.error().message();
  // The missing verify call proves the order, since the error alone would not show whether
  // codesign had already run.
  EXPECT_EQ(calls().find("codesign --verify"), std::string::npos);
}

TEST_F(IdentityTest, MalformedIdentifierIsRefused) {
  const std::string b = owned_bundle("one");
  // The executable stays valid and the identifier gains a space. Both share one error message, so
  // changing both would hide which one was refused.
  testing::write_file(b + "/Contents/Info.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                      "<key>CFBundleExecutable</key>\n<string>Halcyra</string>\n"
                      "<key>CFBundleIdentifier</key>\n<string>ai.halcyra desktop</string>\n"
                      "</dict>\n</plist>\n",
                      0644);
  ::chown((b + "/Contents/Info.plist").c_str(), testing::kConsoleUid, testing::kConsoleGid);
  // Re-seal so that only the identifier rule can refuse it.
  seal(b);
  // Ownership is applied after sealing so that anything the seal writes also gets the console
  // owner.
  ASSERT_TRUE(apply_desktop_ownership(b, testing::kConsoleUid, testing::kConsoleGid).has_value());
  auto r = compute_desktop_identity(host, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().ends_with("Desktop bundle executable or identifier is malformed")) << r.error().message();
}

}  // namespace
}  // namespace halcyra::macos::desktop
