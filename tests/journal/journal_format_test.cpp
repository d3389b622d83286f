#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "journal/journal_fixture.hpp"
#include "transaction/journal/journal.hpp"

namespace halcyra::transaction {
namespace {

using Json = nlohmann::ordered_json;
using test::full_journal;

Json full_json() { return Json::parse(*serialize_journal(full_journal())); }

std::string error_text(const Result<TransactionJournal>& r) {
  return r ? std::string("<parsed>") : r.error().message();
}

TEST(JournalFormat, FullJournalRoundTripsInRecordOrder) {
  const TransactionJournal journal = full_journal();
  auto text = serialize_journal(journal);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->back(), '\n');
  EXPECT_TRUE(text->starts_with("{\n  \"schema_version\": 5,\n  \"transaction_generation\": "));

  auto parsed = parse_journal(*text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, journal);
  EXPECT_EQ(*serialize_journal(*parsed), *text);

  std::vector<std::string> keys;
  const Json written = Json::parse(*text);
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version",
                                            "transaction_generation",
                                            "status",
                                            "mode",
                                            "manifest_sha256",
                                            "installer_target",
                                            "target_version",
                                            "planned_actions",
                                            "rollback",
                                            "phase",
                                            "cleanup_complete",
                                            "agentd_attempted",
                                            "agentd_had_previous",
                                            "service_attempted",
                                            "installed_via_had_previous",
                                            "pointer_had_previous",
                                            "desktop_attempted",
                                            "desktop_launch_attempted",
                                            "desktop_launch_receipt",
                                            "record_attempted",
                                            "last_error",
                                            "artifacts",
                                            "owned_paths"}));
}

TEST(JournalFormat, FreshJournalWritesNullsAndEmptiesAndMintsGenerations) {
  TransactionJournal a = new_journal(test::install_plan(), test::kDigest);
  TransactionJournal b = new_journal(test::install_plan(), test::kDigest);
  EXPECT_NE(a.transaction_generation, b.transaction_generation);
  EXPECT_EQ(a.transaction_generation.size(), 64u);
  EXPECT_EQ(a.transaction_generation.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.planned_actions, test::install_plan().mutating_actions);
  const Json j = Json::parse(*serialize_journal(a));
  EXPECT_EQ(j["status"], "running");
  for (const char* key : {"rollback", "phase", "desktop_launch_receipt", "last_error"})
    EXPECT_TRUE(j[key].is_null()) << key;
  EXPECT_EQ(j["artifacts"], Json::object());
  EXPECT_EQ(j["owned_paths"], Json::array());
  EXPECT_EQ(*parse_journal(j.dump()), a);
}

TEST(JournalFormat, ArtifactsAreWrittenInByteOrder) {
  TransactionJournal j = full_journal();
  j.artifacts.emplace("Zeta", test::artifact("Zeta", "https://example.test/z"));
  std::vector<std::string> keys;
  const Json written = Json::parse(*serialize_journal(j));
  for (const auto& item : written["artifacts"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Zeta", "agentd", "halcyra-desktop"}));
}

TEST(JournalFormat, AbsentOptionalKeysTakeTheirDefaults) {
  Json j = full_json();
  for (const char* key :
       {"agentd_attempted", "service_attempted", "desktop_launch_attempted", "planned_actions",
        "target_version", "rollback", "phase", "desktop_launch_receipt", "last_error"})
    j.erase(key);
  j["artifacts"]["halcyra-desktop"].erase("installed_identity");
  j["rollback"] = {{"actions", {"agentd"}}, {"next", 0}};
  auto parsed = parse_journal(j.dump());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_FALSE(parsed->agentd_attempted);
  EXPECT_FALSE(parsed->service_attempted);
  EXPECT_FALSE(parsed->desktop_launch_attempted);
  EXPECT_TRUE(parsed->planned_actions.empty());
  EXPECT_FALSE(parsed->target_version || parsed->phase || parsed->desktop_launch_receipt ||
               parsed->last_error);
  EXPECT_FALSE(parsed->artifacts.at("halcyra-desktop").installed_identity);
  ASSERT_TRUE(parsed->rollback);
  EXPECT_FALSE(parsed->rollback->in_progress);
}

struct BadJournal {
  const char* name;
  std::function<std::string()> text;
  const char* message;  // exact, or a prefix ending in ": " for parser texts
};
void PrintTo(const BadJournal& c, std::ostream* os) { *os << c.name; }

std::function<std::string()> edit(std::function<void(Json&)> change) {
  return [change] {
    Json j = full_json();
    change(j);
    return j.dump(2);
  };
}

class JournalRefusal : public ::testing::TestWithParam<BadJournal> {};

TEST_P(JournalRefusal, GivesItsDocumentedError) {
  const BadJournal& c = GetParam();
  auto parsed = parse_journal(c.text());
  ASSERT_FALSE(parsed) << c.name;
  EXPECT_EQ(parsed.error().kind(), errors::ErrorKind::TransactionInvariant);
  const std::string expected = std::string("installer transaction invariant failed: ") + c.message;
  if (expected.ends_with(": "))
    EXPECT_TRUE(error_text(parsed).starts_with(expected)) << error_text(parsed);
  else
    EXPECT_EQ(error_text(parsed), expected);
}

const char* kBadJson = "invalid transaction journal: ";
const char* kNoVersion = "journal has no schema_version";

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalRefusal,
    ::testing::Values(
        BadJournal{"older_schema_before_other_keys",
                   [] { return std::string(R"({"schema_version": 4, "bogus": [1, 2]})"); },
                   "unsupported transaction journal schema_version 4: another installer version "
                   "wrote it"},
        BadJournal{"not_json", [] { return std::string("{\"schema_version\": 5,"); }, kBadJson},
        BadJournal{"trailing_text", [] { return *serialize_journal(full_journal()) + " {}"; },
                   kBadJson},
        BadJournal{"comment", [] { return "/* c */" + *serialize_journal(full_journal()); },
                   kBadJson},
        BadJournal{"not_an_object", [] { return std::string("[5]"); }, kNoVersion},
        BadJournal{"no_schema_version", edit([](Json& j) { j.erase("schema_version"); }),
                   kNoVersion},
        BadJournal{"negative_schema_version", edit([](Json& j) { j["schema_version"] = -5; }),
                   kNoVersion},
        BadJournal{"fractional_schema_version", edit([](Json& j) { j["schema_version"] = 5.0; }),
                   kNoVersion},
        BadJournal{"huge_schema_version",
                   [] { return std::string(R"({"schema_version": 18446744073709551615})"); },
                   "unsupported transaction journal schema_version 18446744073709551615: another "
                   "installer version wrote it"},
        BadJournal{"unknown_top_level_key", edit([](Json& j) { j["note"] = "x"; }),
                   "invalid transaction journal: unknown field \"note\" in transaction journal"},
        BadJournal{"unknown_artifact_key",
                   edit([](Json& j) { j["artifacts"]["agentd"]["note"] = 1; }), kBadJson},
        BadJournal{"unknown_rollback_key", edit([](Json& j) { j["rollback"]["note"] = 1; }),
                   kBadJson},
        BadJournal{"unknown_receipt_key",
                   edit([](Json& j) { j["desktop_launch_receipt"]["note"] = 1; }), kBadJson},
        BadJournal{"unknown_identity_key",
                   edit([](Json& j) {
                     j["artifacts"]["halcyra-desktop"]["installed_identity"]["note"] = 1;
                   }),
                   kBadJson},
        BadJournal{"repeated_top_level_key",
                   [] {
                     std::string text = *serialize_journal(full_journal());
                     const std::string repeated = "\"status\": \"committed\",\n  ";
                     return text.replace(text.find("\"status\""), 0, repeated);
                   },
                   "invalid transaction journal: duplicate field \"status\""},
        BadJournal{"repeated_nested_key",
                   [] {
                     std::string text = *serialize_journal(full_journal());
                     return text.replace(text.find("\"pid\""), 0, "\"pid\": 1, ");
                   },
                   "invalid transaction journal: duplicate field \"pid\""},
        BadJournal{"repeated_artifact_component",
                   [] {
                     std::string text = *serialize_journal(full_journal());
                     auto at = text.find("\"agentd\": {");
                     auto end = text.find("},", at);
                     return text.replace(end + 2, 0, text.substr(at, end + 2 - at));
                   },
                   "invalid transaction journal: duplicate field \"agentd\""},
        BadJournal{"missing_required_key", edit([](Json& j) { j.erase("cleanup_complete"); }),
                   "invalid transaction journal: missing field \"cleanup_complete\" in "
                   "transaction journal"},
        BadJournal{"missing_nested_required_key",
                   edit([](Json& j) { j["desktop_launch_receipt"].erase("start_identity"); }),
                   kBadJson},
        BadJournal{"required_key_null", edit([](Json& j) { j["status"] = nullptr; }), kBadJson},
        BadJournal{"optional_bool_null", edit([](Json& j) { j["agentd_attempted"] = nullptr; }),
                   kBadJson},
        BadJournal{"wrong_type_bool", edit([](Json& j) { j["record_attempted"] = "true"; }),
                   kBadJson},
        BadJournal{"wrong_type_array", edit([](Json& j) { j["owned_paths"] = "/tx"; }), kBadJson},
        BadJournal{"artifacts_not_object", edit([](Json& j) { j["artifacts"] = Json::array(); }),
                   kBadJson},
        BadJournal{"unknown_status", edit([](Json& j) { j["status"] = "Running"; }),
                   "invalid transaction journal: unknown variant \"Running\" for \"status\""},
        BadJournal{"unknown_phase", edit([](Json& j) { j["phase"] = "launched"; }), kBadJson},
        BadJournal{"unknown_rollback_action",
                   edit([](Json& j) { j["rollback"]["actions"][0] = "launch"; }), kBadJson},
        BadJournal{"pid_beyond_32_bits",
                   edit([](Json& j) { j["desktop_launch_receipt"]["pid"] = 4294967296ull; }),
                   kBadJson},
        BadJournal{"negative_cursor", edit([](Json& j) { j["rollback"]["next"] = -1; }), kBadJson},
        BadJournal{"deep_nesting",
                   [] { return std::string(R"({"schema_version": 5, "x": )") +
                               std::string(100000, '[') + std::string(100000, ']') + "}"; },
                   kBadJson}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(JournalFormat, InvalidUtf8IsRefusedBothWays) {
  std::string text = *serialize_journal(full_journal());
  text.replace(text.find("quoted"), 1, "\xff");
  auto parsed = parse_journal(text);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().message().starts_with(
      "installer transaction invariant failed: invalid transaction journal: "));

  TransactionJournal j = full_journal();
  j.owned_paths.push_back("/tx/\xc3");
  auto written = serialize_journal(j);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with(
      "installer transaction invariant failed: serialize journal: "));
}

// A journal left by another installer version may name a mode or a step this one does not know:
// recovery reads it so that it can name it and stop, but there is no text to write it back with,
// and writing must refuse rather than make one up from an absent name.
TEST(JournalFormat, UnknownModeOrPlannedActionIsReadButNotWrittenBack) {
  const std::function<void(Json&)> changes[] = {
      [](Json& j) { j["mode"] = "reinstall"; },
      [](Json& j) { j["planned_actions"].push_back("install_widget"); },
  };
  for (const auto& change : changes) {
    auto parsed = parse_journal(edit(change)());
    ASSERT_TRUE(parsed) << error_text(parsed);
    auto written = serialize_journal(*parsed);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              "installer transaction invariant failed: serialize journal: mode or planned action is unknown");
  }
}

struct StagedCase {
  const char* component;
  const char* url;
  const char* stem;
};
class StagedNames : public ::testing::TestWithParam<StagedCase> {};

TEST_P(StagedNames, ComponentAndUrlLeaf) {
  const auto& c = GetParam();
  auto paths = staged_paths("/tx/staging", c.component, c.url);
  EXPECT_EQ(paths.downloaded_path, std::string("/tx/staging/") + c.stem + ".download");
  EXPECT_EQ(paths.verified_path, std::string("/tx/staging/") + c.stem + ".verified");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StagedNames,
    ::testing::Values(StagedCase{"halcyra-desktop", "https://h.test/r/Halcyra-1.2.0.zip?x=1",
                                 "halcyra-desktop-Halcyra-1.2.0.zip"},
                      StagedCase{"agentd", "https://h.test/r/", "agentd-artifact"},
                      StagedCase{"agentd", "https://h.test/r/?x=1", "agentd-artifact"},
                      StagedCase{"agentd", "https://h.test/app.zip#frag", "agentd-app.zip"},
                      StagedCase{"agentd", "https://h.test/dl//agentd//", "agentd-artifact"},
                      StagedCase{"agentd", "", "agentd-artifact"},
                      StagedCase{"agentd", "https://u:secret@h.test", "agentd-artifact"},
                      StagedCase{"agentd", "https://h.test/r/..", "agentd-artifact"},
                      StagedCase{"a.b c/\xc3\xa9", "https://h.test/x", "a_b_c__-x"}));

TEST(StagedArtifact, OnlyAgentdIsExecutable) {
  const auto agentd = staged_artifact("agentd", "https://h.test/agentd", "d", "s", "/tx/staging");
  EXPECT_TRUE(agentd.executable);
  EXPECT_EQ(agentd.verified_path, "/tx/staging/agentd-agentd.verified");
  EXPECT_FALSE(staged_artifact("halcyra-desktop", "u", "d", "s", "/tx/staging").executable);
}

}  // namespace
}  // namespace halcyra::transaction
