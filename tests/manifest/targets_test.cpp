/*
 * Checks how a bundled_agentd record is read and how a desktop download is then chosen for a
 * target. macos_truth and windows_truth build records that pass the rules, and table rows alter
 * them to reach a particular outcome. The first table feeds such records straight to
 * read_bundled_agentd. The second embeds them in manifest text, parses it and asks
 * select_desktop_platform for an entry, so it also covers the match between a record and the entry
 * around it. A small test in between covers the installer target triple.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "manifest/targets.hpp"

namespace halcyra::manifest {
namespace {

using json = nlohmann::ordered_json;

// The two digests differ, so a record's artifact digest cannot be mistaken for the digest of the
// agentd inside it. kArtifact is also the sha256 that usable entries carry, which is what makes
// them match their record.
const std::string kArtifact = std::string(64, 'a');
const std::string kAgentd = std::string(64, 'b');

// Only the target varies with the argument; arch stays aarch64. Selection rows use this to make a
// record agree or disagree with the platform key it is listed under.
json macos_truth(const std::string& target = "aarch64-apple-darwin") {
  return json{{"schema", "halcyra.desktop.bundled-agentd.v1"},
              {"present", true},
              {"artifact_sha256", kArtifact},
              {"path", "Contents/MacOS/halcyra-agentd"},
              {"version", "1.5.0"},
              {"target", target},
              {"arch", "aarch64"},
              {"sha256", kAgentd},
              {"code_signature", {{"kind", "developer_id"}, {"team_identifier", "H4LCYR4Q7X"}, {"verified", true}}},
              {"artifact_detached_signature_present", true},
              {"inspection_mode", "final_signed_artifact"}};
}

// The Windows record has no code_signature object; it carries a source commit and an Authenticode
// status instead, and its own schema and inspection mode.
json windows_truth(const std::string& target = "x86_64-pc-windows-msvc") {
  return json{{"schema", "halcyra.windows.desktop.public-truth.v1"},
              {"present", true},
              {"artifact_sha256", kArtifact},
              {"path", "agentd.exe"},
              {"version", "1.5.0"},
              {"target", target},
              {"arch", "x86_64"},
              {"sha256", kAgentd},
              {"full_source_sha", std::string(40, 'c')},
              {"authenticode_status", "Valid"},
              {"inspection_mode", "windows_machine_truth_plus_release_import_verify"}};
}

struct Truth {
  const char* name;
  // Called inside the test body, so the record is built when its case runs and not while the table
  // is set up.
  std::function<json()> record;
  std::string outcome;  // "macos", "windows", "invalid: {message}" or "error: {piece of the reading error}"
};

// A failed Result means the record could not be read into its type, while InvalidBundledAgentd is
// a successful read that broke a rule. The separate prefixes keep a case from passing by the wrong
// one of these routes.
std::string outcome_of(const Result<BundledAgentd>& read) {
  if (!read) return "error: " + read.error().message();
  if (std::holds_alternative<MacosBundledAgentdTruth>(*read)) return "macos";
  if (std::holds_alternative<WindowsBundledAgentdTruth>(*read)) return "windows";
  return "invalid: " + std::get<InvalidBundledAgentd>(*read).error.message();
}

class TruthRecords : public ::testing::TestWithParam<Truth> {};

TEST_P(TruthRecords, ReadIntoOneOfTheOutcomes) {
  const std::string got = outcome_of(read_bundled_agentd(GetParam().record()));
  const std::string& want = GetParam().outcome;
  if (want.starts_with("error: ")) {
    EXPECT_TRUE(got.starts_with("error: manifest error: invalid manifest JSON: ")) << got;
    // The 7 characters of "error: " are dropped and the rest is searched for anywhere in the
    // message, so a row may leave out the text around the part it cares about.
    EXPECT_NE(got.find(want.substr(7)), std::string::npos) << got;
  } else if (want.starts_with("invalid: ")) {
    // Rule messages are compared whole. After the 9 characters of "invalid: " are dropped,
    // "invalid: sha256 is not a sha256" must come back as "invalid: manifest error: sha256 is not
    // a sha256".
    EXPECT_EQ(got, "invalid: manifest error: " + want.substr(9));
  } else {
    EXPECT_EQ(got, want);
  }
}

// Wraps an edit as a record factory. The edit is captured by value and applied to a new
// macos_truth on each call, so no change carries over to another case.
template <class F>
std::function<json()> mac(F change) {
  return [change] { json record = macos_truth(); change(record); return record; };
}
template <class F>
std::function<json()> win(F change) {
  return [change] { json record = windows_truth(); change(record); return record; };
}

INSTANTIATE_TEST_SUITE_P(
    Table, TruthRecords,
    ::testing::Values(
        Truth{"macos", [] { return macos_truth(); }, "macos"},
        Truth{"macos_unlisted_and_optional", mac([](json& rec) { rec["embedded_git_sha"] = nullptr; rec["extra"] = {1}; }), "macos"},
        Truth{"upper_case_digests", mac([](json& rec) { rec["artifact_sha256"] = std::string(64, 'A'); rec["sha256"] = std::string(64, 'F'); }), "macos"},
        Truth{"other_version_suffix", mac([](json& rec) { rec["schema"] = "halcyra.desktop.bundled-agentd.v2"; }),
              "invalid: unknown bundled_agentd schema \"halcyra.desktop.bundled-agentd.v2\""},
        Truth{"schema_not_text", mac([](json& rec) { rec["schema"] = 1; }), "invalid: unknown bundled_agentd schema (no text schema member)"},
        Truth{"no_schema", mac([](json& rec) { rec.erase("schema"); }), "invalid: unknown bundled_agentd schema (no text schema member)"},
        Truth{"not_an_object", [] { return json("halcyra.desktop.bundled-agentd.v1"); },
              "invalid: unknown bundled_agentd schema (no text schema member)"},
        Truth{"not_present", mac([](json& rec) { rec["present"] = false; rec["code_signature"]["verified"] = false; }),
              "invalid: bundled agentd is not present"},
        Truth{"short_artifact_digest", mac([](json& rec) { rec["artifact_sha256"] = std::string(63, 'a'); }),
              "invalid: artifact_sha256 is not a sha256"},
        Truth{"agentd_digest_not_hex", mac([](json& rec) { rec["sha256"] = std::string(63, 'a') + "g"; }), "invalid: sha256 is not a sha256"},
        Truth{"blank_path", mac([](json& rec) { rec["path"] = " \t"; }), "invalid: path/version/target/arch must be non-empty"},
        Truth{"unicode_blank_arch", mac([](json& rec) { rec["arch"] = "\u3000"; }), "invalid: path/version/target/arch must be non-empty"},
        Truth{"code_signature_unverified", mac([](json& rec) { rec["code_signature"]["verified"] = false; }),
              "invalid: code signature is not verified"},
        Truth{"blank_team", mac([](json& rec) { rec["code_signature"]["team_identifier"] = " "; }),
              "invalid: code signature team identifier is empty"},
        Truth{"no_detached_signature", mac([](json& rec) { rec["artifact_detached_signature_present"] = false; }),
              "invalid: artifact detached signature is absent"},
        Truth{"other_inspection", mac([](json& rec) { rec["inspection_mode"] = "source_tree"; }),
              "invalid: not inspected from the final signed artifact"},
        Truth{"missing_code_signature", mac([](json& rec) { rec.erase("code_signature"); }), "error: missing field `code_signature`"},
        Truth{"missing_team", mac([](json& rec) { rec["code_signature"].erase("team_identifier"); }),
              "error: missing field `team_identifier` at /code_signature"},
        Truth{"present_not_boolean", mac([](json& rec) { rec["present"] = "yes"; }), "error: expected a boolean at /present"},
        Truth{"windows", [] { return windows_truth(); }, "windows"},
        Truth{"windows_64_digit_commit", win([](json& rec) { rec["full_source_sha"] = std::string(64, 'd'); rec["authenticode_status"] = "NotSigned"; }),
              "windows"},
        Truth{"windows_41_digit_commit", win([](json& rec) { rec["full_source_sha"] = std::string(41, 'd'); }),
              "invalid: full_source_sha is not a commit id"},
        Truth{"windows_authenticode", win([](json& rec) { rec["authenticode_status"] = "valid"; }),
              "invalid: authenticode status is not an accepted physical measurement"},
        Truth{"windows_inspection", win([](json& rec) { rec["inspection_mode"] = "final_signed_artifact"; }),
              "invalid: not inspected through the Windows machine-truth import verify"},
        Truth{"windows_common_rule_first", win([](json& rec) { rec["version"] = ""; rec["authenticode_status"] = "x"; }),
              "invalid: path/version/target/arch must be non-empty"},
        Truth{"windows_missing_commit", win([](json& rec) { rec.erase("full_source_sha"); }), "error: missing field `full_source_sha`"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(InstallerTarget, OverrideOrTheHostTriple) {
  EXPECT_EQ(installer_target("aarch64-pc-windows-msvc"), "aarch64-pc-windows-msvc");
  // Without an override the result is the host architecture with the Apple suffix, so this
  // expectation is written for a macOS host. The override above is returned unchanged although it
  // names another platform.
  EXPECT_EQ(installer_target(std::nullopt), std::string(kHostArch) + "-apple-darwin");
  EXPECT_EQ(host_triple(), installer_target(std::nullopt));
}

// Desktop channels as the manifest gives them; `select` names the entry url picked, or "" for none.
struct Selection {
  const char* name;
  // JSON text of the whole channel object, pasted into the manifest by the test.
  std::string channel;
  // The triple asked for, which may differ from the platform key in the channel.
  std::string target;
  std::string picked;
};

class DesktopSelection : public ::testing::TestWithParam<Selection> {};

TEST_P(DesktopSelection, PicksTheUsableEntry) {
  auto m = parse_manifest(R"({"desktop_downloads":{"desktop":)" + GetParam().channel + "}}");
  ASSERT_TRUE(m) << m.error().message();
  const DesktopPlatform* entry = select_desktop_platform(desktop_channel(*m), GetParam().target);
  // No entry and an entry with an empty url would look the same here, so the rows give every entry
  // a non-empty url.
  EXPECT_EQ(entry ? entry->url : std::string(), GetParam().picked);
}

// A null truth leaves the bundled_agentd member out instead of writing it as null. The result is
// text, so rows that nest an entry under packages parse it back first.
std::string entry(const std::string& url, const std::string& sha, const json& truth) {
  json e{{"url", url}, {"sha256", sha}};
  if (!truth.is_null()) e["bundled_agentd"] = truth;
  return e.dump();
}

// Builds a channel with a single platform. The body is pasted in unquoted, so it has to be valid
// JSON already.
std::string channel(bool bundles, const std::string& key, const std::string& body) {
  return R"({"bundles_agentd":)" + std::string(bundles ? "true" : "false") + R"(,"platforms":{")" + key + "\":" + body + "}}";
}

const std::string kMac = "aarch64-apple-darwin";
const std::string kWin = "x86_64-pc-windows-msvc";

// A record must be valid, be of the kind that suits the platform key, name that key as its target,
// and carry the entry's sha256, compared without regard to case. For example, an entry digest of
// 64 e's beside a record digest of 64 a's selects nothing. An entry without a record is usable
// only when bundles_agentd is false. When packages are listed, default_kind names the one judged,
// by its own digest and record: an unusable "dmg" selects nothing, although both the outer entry
// and "app_zip" would match. A default that is absent or not listed also selects nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, DesktopSelection,
    ::testing::Values(
        Selection{"matching_truth", channel(true, kMac, entry("m", kArtifact, macos_truth())), kMac, "m"},
        Selection{"upper_case_truth_digest", channel(true, kMac, entry("m", kArtifact, [] { auto rec = macos_truth(); rec["artifact_sha256"] = std::string(64, 'A'); return rec; }())), kMac, "m"},
        Selection{"other_digest", channel(true, kMac, entry("m", std::string(64, 'e'), macos_truth())), kMac, ""},
        Selection{"entry_without_digest", channel(true, kMac, json{{"url", "m"}, {"bundled_agentd", macos_truth()}}.dump()), kMac, ""},
        Selection{"truth_for_other_target", channel(true, kMac, entry("m", kArtifact, macos_truth("x86_64-apple-darwin"))), kMac, ""},
        Selection{"target_not_listed", channel(true, kMac, entry("m", kArtifact, macos_truth())), "x86_64-apple-darwin", ""},
        Selection{"invalid_truth", channel(false, kMac, entry("m", kArtifact, [] { auto rec = macos_truth(); rec["present"] = false; return rec; }())), kMac, ""},
        Selection{"macos_truth_on_windows_key", channel(false, kWin, entry("w", kArtifact, macos_truth(kWin))), kWin, ""},
        Selection{"windows_truth", channel(true, kWin, entry("w", kArtifact, windows_truth())), kWin, "w"},
        Selection{"windows_truth_on_macos_key", channel(true, kMac, entry("m", kArtifact, windows_truth(kMac))), kMac, ""},
        Selection{"no_truth_channel_bundles", channel(true, kMac, entry("m", kArtifact, nullptr)), kMac, ""},
        Selection{"no_truth_channel_does_not_bundle", channel(false, kMac, entry("m", kArtifact, nullptr)), kMac, "m"},
        Selection{"default_package_judged_alone",
                  channel(true, kMac, json{{"url", "outer"}, {"sha256", kArtifact}, {"bundled_agentd", macos_truth()}, {"default_kind", "dmg"},
                                           {"packages", {{"app_zip", json::parse(entry("zip", kArtifact, macos_truth()))},
                                                         {"dmg", json::parse(entry("dmg", std::string(64, 'e'), [] { auto rec = macos_truth(); rec["artifact_sha256"] = std::string(64, 'e'); return rec; }()))}}}}.dump()),
                  kMac, "dmg"},
        Selection{"default_package_unusable",
                  channel(false, kMac, json{{"url", "outer"}, {"sha256", kArtifact}, {"bundled_agentd", macos_truth()}, {"default_kind", "dmg"},
                                            {"packages", {{"app_zip", json::parse(entry("zip", kArtifact, macos_truth()))},
                                                          {"dmg", json::parse(entry("dmg", std::string(64, 'e'), macos_truth()))}}}}.dump()),
                  kMac, ""},
        Selection{"packages_without_default", channel(false, kMac, json{{"url", "outer"}, {"packages", {{"zip", {{"url", "z"}}}}}}.dump()), kMac, ""},
        Selection{"default_not_a_package", channel(false, kMac, json{{"url", "outer"}, {"default_kind", "pkg"}, {"packages", {{"zip", {{"url", "z"}}}}}}.dump()), kMac, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// A null channel is accepted and means there is nothing to select, so the caller needs no check of
// its own.
TEST(DesktopSelection, NoChannel) { EXPECT_EQ(select_desktop_platform(nullptr, "aarch64-apple-darwin"), nullptr); }

}  // namespace
}  // namespace halcyra::manifest
