/*
 * Checks the installed-via record as it goes from text to InstalledVia and back, then the lookups
 * over its entries and the text of the agentd pointer file. Serialized output is compared byte for
 * byte or by parsing it again. Reading is lenient about unknown keys, nulls and newer format
 * versions, but strict about types, ranges, duplicate keys and encoding. entry and entries build
 * the input records, and parse_error gives the failure tests their message.
 */
#include <gtest/gtest.h>

#include <limits>

#include "plan/installed_via.hpp"

namespace halcyra::plan {
namespace {

InstalledEntry entry(std::string category, std::string path, std::optional<std::string> component = std::nullopt) {
  InstalledEntry e;
  e.category = std::move(category);
  e.component = std::move(component);
  e.path = std::move(path);
  return e;
}

// If the text parses after all, the failure is recorded and an empty string returned, so the
// caller's own checks still run without reading an error that does not exist.
std::string parse_error(std::string_view text) {
  auto r = parse_installed_via(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message();
}

TEST(InstalledVia, MinimalRecordRoundTripsWithEmptyEntries) {
  auto r = parse_installed_via(R"({"format_version": 2})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->format_version, 2u);
  EXPECT_TRUE(r->entries.empty());
  // The missing entries member comes back as an empty array, and the text ends at the brace with
  // no newline.
  EXPECT_EQ(serialize_installed_via(*r).value(), "{\n  \"format_version\": 2,\n  \"entries\": []\n}");
}

TEST(InstalledVia, SerializesInKeyOrderOmittingAbsentValues) {
  // format_version is left unset, so the 2 in the expected text is the default of a new record.
  InstalledVia record;
  record.written_by = "halcyra-installer-core 0.1.57";
  InstalledEntry e;
  e.added_at = -5;  // set first: order must come from the record, not from assignment
  e.state = "active";
  e.path = "/Users/u1/.local/bin/halcyra-agentd";
  e.category = "binary";
  e.component = "agentd";
  record.entries.push_back(e);
  EXPECT_EQ(serialize_installed_via(record).value(),
            "{\n"
            "  \"format_version\": 2,\n"
            "  \"written_by\": \"halcyra-installer-core 0.1.57\",\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"category\": \"binary\",\n"
            "      \"component\": \"agentd\",\n"
            "      \"path\": \"/Users/u1/.local/bin/halcyra-agentd\",\n"
            "      \"state\": \"active\",\n"
            "      \"added_at\": -5\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(InstalledVia, EveryFieldSurvivesARoundTrip) {
  InstalledVia record;
  record.format_version = 1;
  record.written_by = "w";
  record.install_mode = "desktop_agentd_integrated";
  // The values are matched to the members by position, so reordering the fields of InstalledEntry
  // would change what this sets. The smallest int64 tests the lower end of added_at.
  InstalledEntry e{"desktop_app", "desktop", "/Applications/Halcyra.app", "1.5.0", "aa", "app_tree_v1", "bb",
                   "Halcyra", "ai.halcyra.desktop", "TEAM", "inactive", "ai.halcyra.agentd", "toml",
                   std::numeric_limits<std::int64_t>::min()};
  // The second entry leaves the optional values absent, and its path holds a two-byte UTF-8
  // character plus a newline and quotes that must be escaped.
  record.entries = {e, entry("service", "/p\xC3\xA9\n\"q\"")};
  const std::string text = serialize_installed_via(record).value();
  EXPECT_EQ(parse_installed_via(text).value(), record);
}

// Unknown keys are skipped both at the top level and inside an entry, and a null optional value
// reads as absent.
TEST(InstalledVia, ReadingIgnoresUnknownKeysAndNulls) {
  auto r = parse_installed_via(R"({"format_version":1,"future":{"x":[1,2]},"written_by":null,
    "entries":[{"category":"binary","path":"/a","extra":true,"version":null}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->written_by);
  ASSERT_EQ(r->entries.size(), 1u);
  EXPECT_FALSE(r->entries[0].version);
}

TEST(InstalledVia, MissingFormatVersionHasItsOwnMessage) {
  EXPECT_EQ(parse_error(R"({"entries": []})"), "manifest error: installed-via manifest is missing format_version");
}

struct BadRecord {
  const char* text;
  // Only a piece of the detail, so a row does not depend on the full wording of the reader's
  // message.
  const char* detail;  // inside "invalid installed-via manifest JSON: {}"
};

class InvalidRecord : public ::testing::TestWithParam<BadRecord> {};

TEST_P(InvalidRecord, IsAManifestErrorWithTheReaderDetail) {
  const std::string message = parse_error(GetParam().text);
  EXPECT_TRUE(message.starts_with("manifest error: invalid installed-via manifest JSON: ")) << message;
  EXPECT_NE(message.find(GetParam().detail), std::string::npos) << message;
}

// Numbers are tried just past their range: 4294967296 is one more than an unsigned 32-bit value
// holds, and 9223372036854775808 one more than int64 holds. 2.0 is refused although it is whole,
// because the version must be written as an integer. The repeated "k" sits under an unknown key,
// so ignored values are still checked for duplicates. A second object after the first is an error,
// and the byte FF cannot occur in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, InvalidRecord,
    ::testing::Values(
        BadRecord{R"({"format_version":2,"entries":[{"category":"binary"}]})", "missing field `path`"},
        BadRecord{R"({"format_version":2,"entries":[{"path":"/a"}]})", "missing field `category`"},
        BadRecord{R"({"format_version":2,"format_version":2})", "duplicate field `format_version`"},
        BadRecord{R"({"format_version":2,"entries":[{"category":"a","path":"/a","path":"/b"}]})",
                  "duplicate field `path`"},
        BadRecord{R"({"format_version":2,"x":{"k":1,"k":2}})", "duplicate field `k`"},
        BadRecord{R"({"format_version":-1})", "format_version"}, BadRecord{R"({"format_version":4294967296})", "format_version"},
        BadRecord{R"({"format_version":2.0})", "format_version"}, BadRecord{R"({"format_version":"2"})", "format_version"},
        BadRecord{R"({"format_version":2,"entries":{}})", "entries"},
        BadRecord{R"({"format_version":2,"entries":[{"category":"a","path":7}]})", "`path` in entries[0]"},
        BadRecord{R"({"format_version":2,"entries":[{"category":"a","path":"/a","added_at":1.5}]})", "added_at"},
        BadRecord{R"({"format_version":2,"entries":[{"category":"a","path":"/a","added_at":9223372036854775808}]})",
                  "added_at"},
        BadRecord{R"([])", "object"}, BadRecord{R"({"format_version":2} {})", "parse error"},
        BadRecord{"{\"format_version\":2,\"written_by\":\"\xFF\"}", "UTF-8"}, BadRecord{"", "parse error"}));

TEST(InstalledVia, DeepNestingIsRefusedNotRecursed) {
  // The brackets balance, so depth is the only thing wrong. They sit under an unknown key, which
  // means the nesting limit has to apply to skipped values too; recursing 100000 levels could
  // exhaust the stack.
  const std::string deep = R"({"format_version":2,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_NE(parse_error(deep).find("nesting"), std::string::npos);
}

TEST(InstalledVia, NewerSchemaIsReadButFlagged) {
  auto r = parse_installed_via(R"({"format_version":3})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->newer_schema());
  EXPECT_FALSE(parse_installed_via(R"({"format_version":2})")->newer_schema());
}

TEST(InstalledVia, SerializingNonUtf8TextFails) {
  InstalledVia record;
  // JSON text must be UTF-8, so a path with the byte FF cannot be written and comes back as an
  // error result.
  record.entries.push_back(entry("binary", "/a/\xFF"));
  auto r = serialize_installed_via(record);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("manifest error: failed to serialize installed-via manifest: "));
}

// Pairs items with paths by position, so there must be at least one path for each item.
std::vector<InstalledEntry> entries(std::initializer_list<std::pair<const char*, std::optional<std::string>>> items,
                                    std::initializer_list<const char*> paths) {
  std::vector<InstalledEntry> out;
  auto p = paths.begin();
  for (const auto& [category, component] : items) {
    out.push_back(entry(category, *p++, component));
  }
  return out;
}

TEST(InstalledVia, AgentdLookupPrefersTheBinaryEntryThenFallsBackToThePathLeaf) {
  auto list = entries({{"binary", "cli"}, {"other", std::nullopt}, {"binary", "agentd"}},
                      {"/a/halcyra", "/Users/u/.local/bin/HALCYRA-AGENTD", "/b/agentd"});
  // The entry at index 1 comes earlier and its leaf matches, yet the binary entry with component
  // agentd wins.
  EXPECT_EQ(find_agentd_entry(list), &list[2]);
  list[2].component = "desktop";
  EXPECT_EQ(find_agentd_entry(list), &list[1]);  // capitalised leaf, found by the fallback
  // The leaf is also found after backslashes, and case and the .exe ending do not matter.
  list[1].path = "C:\\Halcyra\\Halcyra-Agentd.EXE";
  EXPECT_EQ(find_agentd_entry(list), &list[1]);
  // Here halcyra-agentd is only a directory and the leaf is "bin". "/b/agentd" does not match
  // either, so nothing is found.
  list[1].path = "/x/halcyra-agentd/bin";
  EXPECT_EQ(find_agentd_entry(list), nullptr);
}

TEST(InstalledVia, DesktopAndServiceLookupsTakeTheFirstOfTheirCategory) {
  auto list = entries({{"service", std::nullopt}, {"desktop_app", std::nullopt}, {"service", std::nullopt}},
                      {"/s1", "/d", "/s2"});
  EXPECT_EQ(find_desktop_entry(list), &list[1]);
  EXPECT_EQ(find_service_entry(list), &list[0]);
  // An absent state, an unrecognised word and a null entry all give Unknown, so the result of a
  // lookup can be passed on without a check. Known words match after trimming, in either case.
  EXPECT_EQ(service_state(&list[0]), ServiceState::Unknown);
  list[0].state = "  Active\t";
  EXPECT_EQ(service_state(&list[0]), ServiceState::Active);
  list[0].state = "INACTIVE";
  EXPECT_EQ(service_state(&list[0]), ServiceState::Inactive);
  list[0].state = "running";
  EXPECT_EQ(service_state(&list[0]), ServiceState::Unknown);
  EXPECT_EQ(service_state(nullptr), ServiceState::Unknown);
}

TEST(InstalledVia, PointerFileIsFourLinesWithoutTrailingNewline) {
  EXPECT_EQ(serialize_agentd_pointer("/Users/u1/.local/bin/halcyra-agentd").value(),
            "{\n  \"schema_version\": 1,\n  \"agentd_path\": \"/Users/u1/.local/bin/halcyra-agentd\"\n}");
  // C0 AF is an overlong encoding of "/", which strict UTF-8 forbids. The path is refused rather
  // than written with replacement characters.
  auto bad = serialize_agentd_pointer("/Users/\xC0\xAF/halcyra-agentd");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "installer transaction invariant failed: serialize agentd pointer: path contains invalid UTF-8 "
            "characters");
}

}  // namespace
}  // namespace halcyra::plan
