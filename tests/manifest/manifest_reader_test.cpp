/*
 * Checks how manifest JSON text becomes the typed manifest, and how the reader describes text that
 * it refuses. The first tests read good input and follow it through the channel lookups, covering
 * defaults, the two channel names and unknown members. Then come the limits on nesting and on
 * repeated members. The last part is a table of bad texts, each paired with a piece of the
 * expected message. The reader returns either a manifest or an error of kind ManifestError, so the
 * tests assert the result before they use it.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest/manifest.hpp"
#include "support/test_support.hpp"

namespace halcyra::manifest {
namespace {

using errors::ErrorKind;

// nested(2) gives "[[]]". Placed as a member's value, the arrays sit one level below the enclosing
// object, which matters for the limit tests.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Reads the shipped example and touches each main branch, so a change to the example's version or
// targets has to be repeated here.
TEST(ManifestReader, ExampleReadsWhole) {
  auto m = parse_manifest(testing::read_file(testing::source_path("examples/halcyra.json")));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->latest_version, "0.9.4");
  ASSERT_TRUE(m->download_urls.contains("x86_64-apple-darwin"));
  ASSERT_TRUE(m->download_urls.at("x86_64-apple-darwin").agentd);
  const auto* channel = integrated_channel(*m);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->installer_core.entrypoint, "halcyra-installer-core");
  EXPECT_EQ(channel->platforms.at("x86_64-apple-darwin").agentd_target, "x86_64-apple-darwin");
  const auto* desktop = desktop_channel(*m);
  ASSERT_NE(desktop, nullptr);
  EXPECT_TRUE(desktop->bundles_agentd);
  // The bundled agentd description is an optional around a variant. The optional is checked first,
  // because it has to hold a value before the variant in it can be examined.
  const auto& truth = desktop->platforms.at("aarch64-apple-darwin").bundled_agentd;
  ASSERT_TRUE(truth);
  EXPECT_TRUE(std::holds_alternative<MacosBundledAgentdTruth>(*truth));
  EXPECT_TRUE(m->signature);
}

TEST(ManifestReader, EmptyObjectHasEveryDefault) {
  // White space around the object is allowed, and every member tested here may be missing without
  // an error.
  auto m = parse_manifest(" \t\r\n{}\n ");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->latest_version);
  EXPECT_TRUE(m->download_urls.empty());
  EXPECT_FALSE(m->desktop_downloads);
  EXPECT_FALSE(m->integrated_installers);
  EXPECT_FALSE(m->signature);
}

TEST(ManifestReader, BastionIsTheOtherNameOfBothChannels) {
  const char* channel_body =
      R"({"version":"2.0","bundles_agentd":true,"platforms":{"aarch64-apple-darwin":{"url":"u"}}})";
  const char* integrated_body = R"({"installer_core":{"url":"c","sha256":"s"}})";
  for (const char* name : {"desktop", "bastion"}) {
    // The same body is filed under either name, and the lookups must find it both times. Giving
    // both names at once is an error, covered by "channel_under_both_names" in the table below.
    auto m = parse_manifest(std::string(R"({"desktop_downloads":{")") + name + "\":" + channel_body +
                            R"(},"integrated_installers":{")" + name + "\":" + integrated_body + "}}");
    ASSERT_TRUE(m) << name << ": " << m.error().message();
    const auto* desktop = desktop_channel(*m);
    ASSERT_NE(desktop, nullptr) << name;
    EXPECT_EQ(desktop->version, "2.0");
    EXPECT_TRUE(desktop->bundles_agentd);
    EXPECT_EQ(desktop->platforms.at("aarch64-apple-darwin").url, "u");
    ASSERT_NE(integrated_channel(*m), nullptr) << name;
    EXPECT_EQ(integrated_channel(*m)->installer_core.url, "c");
  }
}

TEST(ManifestReader, NullOptionalsUnlistedMembersAndNestedPackages) {
  // A null counts as absent for an optional member. Unlisted members are skipped without checking
  // their types: "agentd_v2" has a number as url, and the integer is too long for 64 bits, yet the
  // text reads.
  auto m = parse_manifest(R"({
    "signature": null, "latest_version": null, "future": {"anything": [1, 2e300, 123456789012345678901234567890, null]},
    "download_urls": {"x86_64-apple-darwin": {"agentd_v2": {"url": 5}}},
    "desktop_downloads": {"desktop": {"platforms": {"t": {"default_kind": "dmg", "packages": {
        "dmg": {"url": "d", "packages": {"inner": {"url": "i", "bundled_agentd": null}}}}}}}}
  })");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->signature);
  EXPECT_FALSE(m->latest_version);
  EXPECT_FALSE(m->download_urls.at("x86_64-apple-darwin").agentd);
  const auto& entry = desktop_channel(*m)->platforms.at("t");
  // A platform entry may leave out its url and gets an empty string. An agentd download may not;
  // the "escaped_pointer" case expects an error for that.
  EXPECT_EQ(entry.url, "");
  EXPECT_EQ(entry.packages.at("dmg").packages.at("inner").url, "i");
  EXPECT_FALSE(entry.packages.at("dmg").packages.at("inner").bundled_agentd);
}

TEST(ManifestReader, MapKeysAreHeldInByteOrder) {
  // The escape is decoded to the bytes C3 A9 before sorting. Compared as unsigned bytes the keys
  // start with 42, 61, 62 and C3, so "B" comes before "a" and the accented letter comes last.
  auto m = parse_manifest(R"({"download_urls":{"b":{},"B":{},"\u00e9":{},"a":{}}})");
  ASSERT_TRUE(m);
  std::string order;
  for (const auto& [key, _] : m->download_urls) order += key + " ";
  EXPECT_EQ(order, "B a b \xC3\xA9 ");
}

TEST(ManifestReader, DepthLimitIs128) {
  // The object counts as a level too: 127 arrays inside it make 128, which is just allowed, and
  // one more array goes over the limit.
  EXPECT_TRUE(parse_manifest("{\"x\":" + nested(127) + "}"));
  auto deep = parse_manifest("{\"x\":" + nested(128) + "}");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("nesting deeper than 128"), std::string::npos) << deep.error().message();
}

TEST(ManifestReader, RepeatedMemberFoundInLargeObject) {
  // Large objects are indexed; a repeat after the index is built must still be seen.
  std::string text = R"({"latest_version":"1")";
  // The filler keys k0 to k49999 are all different, so the first parse must succeed. The second
  // text adds the repeat as its very last member, after all of them.
  for (int i = 0; i < 50000; ++i) text += ",\"k" + std::to_string(i) + "\":0";
  auto ok = parse_manifest(text + "}");
  ASSERT_TRUE(ok) << ok.error().message();
  auto repeated = parse_manifest(text + R"(,"latest_version":"2"})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(),
            "manifest error: invalid manifest JSON: duplicate field `latest_version` at the top level");
}

struct BadManifest {
  const char* name;
  std::string text;
  std::string expected;  // a piece of the reader's description
};

class ManifestReadErrors : public ::testing::TestWithParam<BadManifest> {};

TEST_P(ManifestReadErrors, FailWithTheReadersDescription) {
  // The kind and the prefix are the same for each bad text; only the piece in "expected" changes.
  // The cast in the last check is needed because bytes from 0x80 up can be negative as plain char
  // and would then seem to be below 0x20.
  auto m = parse_manifest(GetParam().text);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), ErrorKind::ManifestError);
  const std::string message = m.error().message();
  EXPECT_TRUE(message.starts_with("manifest error: invalid manifest JSON: ")) << message;
  EXPECT_NE(message.find(GetParam().expected), std::string::npos) << message;
  // The description quotes input; it must stay printable UTF-8.
  for (char c : message) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << message;
}

const std::string kChannelWithout = R"({"integrated_installers":{"desktop":{"version":"1"}}})";

// Positions count from 1: in "{} {}" the second brace is at column 4. Paths are JSON pointers, in
// which "/" is written "~1" and "~" is written "~0", so the key "a/b~c" appears as "a~1b~0c", and
// list items count from 0. A channel given under both names is reported as a repeat of "desktop",
// even though "bastion" was the second name in the text. The case names become test names, so they
// keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestReadErrors,
    ::testing::Values(
        BadManifest{"duplicate_top", R"({"latest_version":"1","latest_version":"2"})",
                    "duplicate field `latest_version` at the top level"},
        BadManifest{"duplicate_nested", R"({"download_urls":{"t":{"agentd":{"url":"a","url":"b"}}}})",
                    "duplicate field `url` at /download_urls/t/agentd"},
        BadManifest{"duplicate_signature", R"({"signature":"aa","signature":"bb"})", "duplicate field `signature`"},
        BadManifest{"channel_under_both_names", R"({"desktop_downloads":{"desktop":{},"bastion":{}}})",
                    "duplicate field `desktop` at /desktop_downloads"},
        BadManifest{"trailing_value", "{} {}", "line 1, column 4"},
        BadManifest{"trailing_garbage", "{}\n;", "expected end of input"},
        BadManifest{"truncated", R"({"download_urls":{"t":{"agentd":{"url":"https://x)", "line 1"},
        BadManifest{"empty_text", "", "unexpected end of input"},
        BadManifest{"byte_order_mark", "\xEF\xBB\xBF{}", "byte order mark"},
        BadManifest{"too_deep", "{\"x\":" + nested(128) + "}", "recursion limit exceeded"},
        BadManifest{"not_an_object", "[]", "invalid type: array, expected an object at the top level"},
        BadManifest{"text_as_number", R"({"latest_version":1})", "invalid type: number, expected a string at /latest_version"},
        BadManifest{"map_as_list", R"({"download_urls":[]})", "expected a map at /download_urls"},
        BadManifest{"bool_as_text", R"({"desktop_downloads":{"desktop":{"standalone":"yes"}}})",
                    "expected a boolean at /desktop_downloads/desktop/standalone"},
        BadManifest{"list_item", R"({"integrated_installers":{"desktop":{"installs":["a",1],"installer_core":{"url":"u","sha256":"s"}}}})",
                    "at /integrated_installers/desktop/installs/1"},
        BadManifest{"null_required_text", R"({"download_urls":{"t":{"agentd":{"url":null}}}})",
                    "invalid type: null, expected a string at /download_urls/t/agentd/url"},
        BadManifest{"escaped_pointer", R"({"download_urls":{"a/b~c":{"agentd":{}}}})",
                    "missing field `url` at /download_urls/a~1b~0c/agentd"},
        BadManifest{"missing_installer_core", kChannelWithout, "missing field `installer_core` at /integrated_installers/desktop"},
        BadManifest{"missing_core_sha256", R"({"integrated_installers":{"bastion":{"installer_core":{"url":"u"}}}})",
                    "missing field `sha256` at /integrated_installers/bastion/installer_core"},
        BadManifest{"non_text_signature", R"({"signature":5})", "expected a string at /signature"},
        BadManifest{"huge_number", R"({"unlisted":1e999})", "number overflow"},
        BadManifest{"invalid_utf8_in_string", "{\"latest_version\":\"a\xFF\"}", "ill-formed UTF-8"},
        BadManifest{"overlong_utf8_in_key", "{\"\xC0\xAF\":1}", "ill-formed UTF-8"},
        BadManifest{"lone_surrogate", R"({"latest_version":"\ud800"})", "surrogate"},
        BadManifest{"truth_without_code_signature",
                    R"({"desktop_downloads":{"desktop":{"platforms":{"t":{"bundled_agentd":{
                        "schema":"halcyra.desktop.bundled-agentd.v1","present":true,"artifact_sha256":"a","path":"p",
                        "version":"v","target":"t","arch":"a","sha256":"s","artifact_detached_signature_present":true,
                        "inspection_mode":"final_signed_artifact"}}}}}})",
                    "missing field `code_signature` at /desktop_downloads/desktop/platforms/t/bundled_agentd"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace halcyra::manifest
