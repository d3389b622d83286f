/*
 * Holds the cleanup ledger's text form to a fixed shape in both directions. sample_ledger()
 * supplies one filled ledger, as_json() rebuilds it as a generic document, and the tests compare
 * what the serializer, the parser and the on-disk writer make of it. The refusal suite goes the
 * other way: each case produces a damaged text, most through edit(), and the parser must reject it
 * with the same message prefix. Texts are compared byte for byte, so field order and indentation
 * are part of what is checked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "cleanup/cleanup_fixture.hpp"

namespace halcyra::transaction {
namespace {

using Json = nlohmann::ordered_json;

// The numbers sit at the edges of their types. The second entry's dev is 2^64 - 16777216 and its
// rdev is 2^64 - 1, both above the signed 64-bit range, while its size is -1. A reader that passed
// them through the wrong signedness would fail the round trip. With next and in_progress both 1,
// entry 0 counts as done and entry 1 as started.
CleanupLedger sample_ledger() {
  CleanupLedger l;
  l.original_leaf_hex = hex_encode("1.2.3-aarch64-apple-darwin-0123456789abcdef");
  l.tombstone_leaf = tombstone_name(16777220, 4242);
  l.root_dev = 16777220;
  l.root_ino = 4242;
  l.cursor = CleanupCursor::Deleting;
  l.entries = {{hex_encode("backup"), {16777220, 10, 0, 0, 040700, 2, 0, 64}},
               {hex_encode("transaction.lock"),
                {18446744073692774400ull, 11, 0, 0, 0100600, 1, 18446744073709551615ull, -1}}};
  l.next = 1;
  l.in_progress = 1;
  return l;
}

// The same ledger built as a generic JSON document, to hold the writer to the standard pretty form.
Json as_json(const CleanupLedger& l) {
  // Starts as an explicit array because a default Json is null; a ledger without entries has to
  // print [] here.
  Json entries = Json::array();
  for (const auto& e : l.entries) {
    const auto& id = e.identity;
    entries.push_back({{"relative_hex", e.relative_hex},
                       {"identity",
                        {{"dev", id.dev},
                         {"ino", id.ino},
                         {"uid", id.uid},
                         {"gid", id.gid},
                         {"mode", id.mode},
                         {"nlink", id.nlink},
                         {"rdev", id.rdev},
                         {"size", id.size}}}});
  }
  // Json is the ordered variant, so this listing order is the order dump() prints and the order
  // the serializer has to match. An absent in_progress is written as null, not left out.
  return {{"schema_version", l.schema_version},
          {"original_leaf_hex", l.original_leaf_hex},
          {"tombstone_leaf", l.tombstone_leaf},
          {"root_dev", l.root_dev},
          {"root_ino", l.root_ino},
          {"expected_uid", l.expected_uid},
          {"expected_gid", l.expected_gid},
          {"cursor", std::string(to_string(l.cursor))},
          {"entries", entries},
          {"next", l.next},
          {"in_progress", l.in_progress ? Json(*l.in_progress) : Json(nullptr)}};
}

TEST(CleanupLedgerFormat, WritesThePrettyFormAndReadsItBack) {
  CleanupLedger empty = sample_ledger();
  // The second ledger covers what the sample lacks: an empty array and a null in_progress. next
  // goes back to 0 so that it doesn't point past the emptied list.
  empty.entries.clear();
  empty.next = 0;
  empty.in_progress.reset();
  empty.cursor = CleanupCursor::IntentPersisted;
  for (const CleanupLedger& l : {sample_ledger(), empty}) {
    auto text = serialize_cleanup_ledger(l);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, as_json(l).dump(2));
    auto parsed = parse_cleanup_ledger(*text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, l);
  }
}

TEST(CleanupLedgerFormat, WriterReusesEntriesUntilTheyChange) {
  test::TempDir dir;
  auto fd = test::open_dir(dir.path());
  CleanupLedgerWriter writer(fd.get(), dir.path(), "l.json");
  CleanupLedger l = sample_ledger();
  ASSERT_TRUE(writer.persist(l));
  l.next = 2;
  // Only next and in_progress differ from the first persist, so entries_changed() isn't called.
  // After the pop_back() below it is, because the entry list itself is different then.
  l.in_progress.reset();
  ASSERT_TRUE(writer.persist(l));
  EXPECT_EQ(testing::read_file(dir / "l.json"), *serialize_cleanup_ledger(l));
  l.entries.pop_back();
  l.next = 1;
  writer.entries_changed();
  ASSERT_TRUE(writer.persist(l));
  EXPECT_EQ(testing::read_file(dir / "l.json"), *serialize_cleanup_ledger(l));
  // A single name in the directory shows that three persists left no temporary behind.
  EXPECT_EQ(test::tree_of(dir.path()), std::vector<std::string>{"l.json"});
  EXPECT_EQ(test::lstat_of(dir / "l.json").st_mode & 07777, 0600u);
}

TEST(CleanupLedgerFormat, FailedPersistRemovesItsTemporary) {
  test::TempDir dir;
  // A non-empty directory occupies the target name, and a file can't be renamed over it, so the
  // persist has to fail.
  test::make_dir(dir / "l.json");
  test::write_file(dir / "l.json/keep", "", 0600);
  auto fd = test::open_dir(dir.path());
  auto r = persist_cleanup_ledger(fd.get(), dir.path(), "l.json", sample_ledger());
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<errors::kinds::Io>(), nullptr);
  // The error names the parent directory, not the ledger inside it.
  EXPECT_EQ(r.error().as<errors::kinds::Io>()->path, dir.path());
  EXPECT_EQ(test::tree_of(dir.path()), (std::vector<std::string>{"l.json/", "l.json/keep"}));
}

TEST(CleanupLedgerFormat, MissingInProgressReadsAsNull) {
  Json j = as_json(sample_ledger());
  // in_progress may be missing, unlike entries, next and an identity's size, whose absence the
  // refusal cases below reject.
  j.erase("in_progress");
  auto parsed = parse_cleanup_ledger(j.dump());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_FALSE(parsed->in_progress);
}

TEST(CleanupLedgerFormat, HexDecodesEitherCaseAndRefusesTheRest) {
  // 2F, 61 and Ff become '/', 'a' and byte 0xff. The refused inputs are an odd length, a non-hex
  // digit and a sign, which a general number parser would accept.
  EXPECT_EQ(*hex_decode("2F61Ff"), "/a\xff");
  EXPECT_EQ(*hex_decode(""), "");
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_FALSE(hex_decode("+1"));
}

struct BadLedger {
  const char* name;
  // A function, so the text is built when the test runs and not while the suite is being
  // registered.
  std::function<std::string()> text;
};
void PrintTo(const BadLedger& c, std::ostream* os) { *os << c.name; }

std::function<std::string()> edit(std::function<void(Json&)> change) {
  // The change is captured by copy because the returned function outlives this call. Each run
  // edits a new sample, so no case sees another's damage.
  return [change] {
    Json j = as_json(sample_ledger());
    change(j);
    return j.dump(2);
  };
}

class CleanupLedgerRefusal : public ::testing::TestWithParam<BadLedger> {};

TEST_P(CleanupLedgerRefusal, IsInvalidCleanupLedger) {
  auto parsed = parse_cleanup_ledger(GetParam().text());
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().message().starts_with(
      "macOS package executor failed during transaction_cleanup_ledger: invalid cleanup ledger: "))
      << parsed.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanupLedgerRefusal,
    ::testing::Values(
        BadLedger{"empty", [] { return std::string(); }},
        BadLedger{"trailing_text", [] { return *serialize_cleanup_ledger(sample_ledger()) + "x"; }},
        BadLedger{"two_documents",
                  [] { return *serialize_cleanup_ledger(sample_ledger()) + "{}"; }},
        BadLedger{"unknown_field", edit([](Json& j) { j["note"] = 1; })},
        BadLedger{"unknown_entry_field", edit([](Json& j) { j["entries"][0]["note"] = 1; })},
        BadLedger{"unknown_identity_field",
                  edit([](Json& j) { j["entries"][1]["identity"]["blocks"] = 8; })},
        BadLedger{"repeated_field",
                  [] {
                    std::string text = *serialize_cleanup_ledger(sample_ledger());
                    // Spliced in as text, since a Json object can't hold the same key twice.
                    // Replacing zero characters inserts a "next" of 0 ahead of the real one, which
                    // is 1.
                    return text.replace(text.find("\"next\""), 0, "\"next\": 0,\n  ");
                  }},
        BadLedger{"repeated_identity_field",
                  [] {
                    std::string text = *serialize_cleanup_ledger(sample_ledger());
                    // The quotes keep the search from stopping at "root_ino"; the first match is
                    // the identity of entry 0.
                    return text.replace(text.find("\"ino\""), 0, "\"ino\": 1, ");
                  }},
        BadLedger{"missing_entries", edit([](Json& j) { j.erase("entries"); })},
        BadLedger{"missing_next", edit([](Json& j) { j.erase("next"); })},
        BadLedger{"missing_identity_size",
                  edit([](Json& j) { j["entries"][0]["identity"].erase("size"); })},
        BadLedger{"unknown_cursor", edit([](Json& j) { j["cursor"] = "deleted"; })},
        BadLedger{"negative_uid", edit([](Json& j) { j["expected_uid"] = -1; })},
        BadLedger{"uid_beyond_32_bits", edit([](Json& j) { j["expected_uid"] = 4294967296ull; })},
        BadLedger{"fractional_next", edit([](Json& j) { j["next"] = 1.5; })},
        BadLedger{"size_beyond_signed_64_bits", edit([](Json& j) {
                    // 2^63 is one past the largest signed 64-bit value. It is still a valid
                    // unsigned JSON number, so the refusal has to come from the range of size.
                    j["entries"][0]["identity"]["size"] = 9223372036854775808ull;
                  })},
        BadLedger{"entries_not_array", edit([](Json& j) { j["entries"] = Json::object(); })},
        BadLedger{"entry_not_object", edit([](Json& j) { j["entries"][0] = "backup"; })},
        BadLedger{"hex_not_string", edit([](Json& j) { j["entries"][0]["relative_hex"] = 6162; })},
        BadLedger{"not_an_object", [] { return std::string("[]"); }},
        BadLedger{"invalid_utf8", [] { return std::string("{\"tombstone_leaf\": \"\xff\"}"); }}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace halcyra::transaction
