// The readers of scutil's and dscl's answers, on the real outputs and on small variants that show
// each documented refusal.
#include <gtest/gtest.h>

#include "macos/console/directory_record.hpp"
#include "macos/console/dynamic_store.hpp"
#include "support/test_support.hpp"

namespace halcyra::macos {
namespace {

std::string fixture(std::string_view name) {
  return testing::read_file(testing::source_path("tests/fixtures/macos/" + std::string(name)));
}

// A minimal store answer: one session per entry of `sessions`, already formatted.
std::string store(std::string_view top, std::string_view sessions) {
  // The first line of top is indented here, while its further lines must bring their own two
  // spaces, as kTop does. Sessions must end in a newline; an empty string gives an array without
  // entries.
  return "<dictionary> {\n  " + std::string(top) + "\n  SessionInfo : <array> {\n" + std::string(sessions) +
         "  }\n}\n";
}
// An empty name or uid leaves that row out, which is how the cases for incomplete sessions are
// made. Every entry carries the index 0, even when several are joined, so the test with three
// sessions also shows that entries are not merged by index.
std::string session(std::string_view name, std::string_view uid, std::string_view on_console,
                    std::string_view done = "TRUE") {
  std::string s = "    0 : <dictionary> {\n";
  if (!name.empty()) s += "      kCGSSessionUserNameKey : " + std::string(name) + "\n";
  if (!uid.empty()) s += "      kCGSSessionUserIDKey : " + std::string(uid) + "\n";
  // The login key begins with kCGSession, one S short of the other keys. Keep the difference: the
  // login_done checks depend on this row being found.
  s += "      kCGSSessionGroupIDKey : 20\n      kCGSSessionOnConsoleKey : " + std::string(on_console) +
       "\n      kCGSessionLoginDoneKey : " + std::string(done) + "\n    }\n";
  return s;
}
// A complete set of top-level rows, so a case that uses it can fail only because of its sessions.
constexpr std::string_view kTop = "GID : 20\n  Name : alice\n  UID : 501";

TEST(DynamicStore, RealAnswerGivesTheConsoleUserAndItsSession) {
  auto parsed = parse_dynamic_store(fixture("scutil-console-user.txt"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->name, "erikberglund");
  EXPECT_EQ(parsed->uid, 501u);
  EXPECT_EQ(parsed->gid, 20u);
  // Fatal, because the line below would read past the end of an empty list.
  ASSERT_EQ(parsed->sessions.size(), 1u);
  const ConsoleSession& s = parsed->sessions[0];
  EXPECT_EQ(s.username, "erikberglund");
  EXPECT_EQ(s.uid, 501u);
  EXPECT_EQ(s.gid, 20u);
  EXPECT_TRUE(s.on_console);
  EXPECT_TRUE(s.login_done);
}

TEST(DynamicStore, FlagsAreTrueOnlyForExactTRUEAndNumbersAcceptALeadingPlus) {
  // The first two entries each spoil one flag: alice has "true" for the login, bob has FALSE for
  // the console. Carol has TRUE for both and shows that the same shape can pass. A flag with
  // another spelling counts as false and does not make the parse fail.
  auto parsed = parse_dynamic_store(store("GID : +20\n  Name : alice\n  UID : +501",
                                          session("alice", "501", "TRUE", "true") + session("bob", "502", "FALSE") +
                                              session("carol", "503", "TRUE")));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->uid, 501u);
  ASSERT_EQ(parsed->sessions.size(), 3u);
  EXPECT_FALSE(parsed->sessions[0].login_done);  // lower-case true
  EXPECT_FALSE(parsed->sessions[1].on_console);
  EXPECT_TRUE(parsed->sessions[2].on_console && parsed->sessions[2].login_done);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The message starts at the code in parentheses, since the test adds the common words
// before it.
struct StoreCase {
  std::string name;
  std::string text;
  std::string message;
};

class DynamicStoreRefusal : public ::testing::TestWithParam<StoreCase> {};

TEST_P(DynamicStoreRefusal, GivesTheDocumentedCodeAndDetail) {
  auto parsed = parse_dynamic_store(GetParam().text);
  ASSERT_FALSE(parsed);
  // Comparing the whole message fixes both the code and the detail, so rewording either one in the
  // parser breaks its case here.
  EXPECT_EQ(parsed.error().message(), "macOS console-user resolution failed " + GetParam().message);
}

// Broken structure gives dynamic_store_parse, a missing top-level row no_console_user, and a bad
// number identity_parse. The nested sessions lack a closing brace as well, yet the nesting is what
// gets reported. Unterminated does not use store(), which would add closing braces after the open
// session. With no output at all the missing Name is reported, ahead of UID and GID. 4294967296 is
// 2^32, one more than 32 unsigned bits hold, and so is told apart from text with a wrong character
// such as 5x1. A minus sign is such a character, while a leading plus is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, DynamicStoreRefusal,
    ::testing::Values(
        StoreCase{"SessionWithoutUid", store(kTop, session("alice", "", "TRUE")),
                  "(dynamic_store_parse): console session has no uid"},
        StoreCase{"SessionWithoutUsername", store(kTop, session("", "501", "TRUE")),
                  "(dynamic_store_parse): console session has no username"},
        StoreCase{"NestedSession", store(kTop, "    0 : <dictionary> {\n      1 : <dictionary> {\n    }\n"),
                  "(dynamic_store_parse): nested console session dictionaries are ambiguous"},
        // Found by fuzzing: a session's name that opens a dictionary (spaced unlike scutil) was read
        // as the name, and written back it opened a session inside the session.
        StoreCase{"NestedSessionSpacedApart",
                  store(kTop, "    0 : <dictionary> {\n      kCGSSessionUserNameKey :  <dictionary> {\n    }\n"),
                  "(dynamic_store_parse): nested console session dictionaries are ambiguous"},
        StoreCase{"NestedSessionWithoutASpaceBeforeTheColon",
                  store(kTop, "    0 : <dictionary> {\n      1: <dictionary> {\n    }\n"),
                  "(dynamic_store_parse): nested console session dictionaries are ambiguous"},
        StoreCase{"ArrayInASession",
                  store(kTop, "    0 : <dictionary> {\n      kCGSSessionUserNameKey : <array> {\n      }\n    }\n"),
                  "(dynamic_store_parse): a console session holds a nested array"},
        StoreCase{"Unterminated", "Name : alice\nUID : 501\nGID : 20\nSessionInfo : <array> {\n0 : <dictionary> {\n",
                  "(dynamic_store_parse): unterminated console session dictionary"},
        StoreCase{"NoName", store("GID : 20\n  UID : 501", ""), "(no_console_user): dynamic store has no console Name"},
        StoreCase{"EmptyName", store("GID : 20\n  Name : \n  UID : 501", ""),
                  "(no_console_user): dynamic store has no console Name"},
        StoreCase{"NoUid", store("GID : 20\n  Name : alice", ""), "(no_console_user): dynamic store has no console UID"},
        StoreCase{"NoGid", store("Name : alice\n  UID : 501", ""), "(no_console_user): dynamic store has no console GID"},
        StoreCase{"NoOutput", "", "(no_console_user): dynamic store has no console Name"},
        StoreCase{"BadUid", store("GID : 20\n  Name : alice\n  UID : 5x1", ""),
                  "(identity_parse): invalid console uid 5x1: invalid digit found in string"},
        StoreCase{"HugeGid", store("GID : 4294967296\n  Name : alice\n  UID : 501", ""),
                  "(identity_parse): invalid console gid 4294967296: number too large to fit in target type"},
        StoreCase{"NegativeSessionUid", store(kTop, session("alice", "-1", "TRUE")),
                  "(identity_parse): invalid session uid -1: invalid digit found in string"}),
    [](const auto& p) { return p.param.name; });

// A row has its values either after the colon, separated by spaces, or on following lines that
// start with a space. The parser has to tell the forms apart, because a space separates values in
// the first and belongs to the value in the second.
TEST(DirectoryRecord, RealOneLineAndMultiLineFormsGiveTheirAliases) {
  // Several aliases on one line: the console name is one of them.
  const std::string one_line = fixture("dscl-recordname-one-line.txt") +
                               "UniqueID: 501\nPrimaryGroupID: 20\nNFSHomeDirectory: /Users/foo\n";
  // The second argument is the console name to look for among the aliases, and it is also the name
  // that comes back.
  auto a = parse_directory_record(one_line, "foo");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->name, "foo");
  EXPECT_EQ(a->uid, 501u);
  EXPECT_EQ(a->gid, 20u);
  EXPECT_EQ(a->home, "/Users/foo");

  // One value per line after one leading space; a value holding a space stays whole.
  const std::string multi = fixture("dscl-recordname-multi-line.txt") +
                            "UniqueID: 0\nPrimaryGroupID: 0\nNFSHomeDirectory:\n /var/root home\n";
  // uid 0 passes here: the parser only reads the record, and turning root away is left to the
  // resolver, which has its own root_user code.
  auto b = parse_directory_record(multi, "root");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->name, "root");
  EXPECT_EQ(b->home, "/var/root home");
  // "BUILTIN\Local System" is one alias, so "System" alone is not one.
  EXPECT_FALSE(parse_directory_record(multi, "System"));
}

// Works like StoreCase: a unique name for the test, the record's text, and the message from its
// code onwards.
struct RecordCase {
  std::string name;
  std::string text;
  std::string message;
};

class DirectoryRecordRefusal : public ::testing::TestWithParam<RecordCase> {};

TEST_P(DirectoryRecordRefusal, GivesTheDocumentedDetail) {
  // The name asked for is alice in every case, so a record has to offer exactly that alias once.
  // "alice2" and "Alice" do not count: the match covers the whole alias and respects case.
  auto parsed = parse_directory_record(GetParam().text, "alice");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "macOS console-user resolution failed " + GetParam().message);
}

// Three valid rows without a RecordName, so the cases that add one can fail only because of it.
// Cases that spoil another row write out the full record.
constexpr std::string_view kRest = "UniqueID: 501\nPrimaryGroupID: 20\nNFSHomeDirectory: /Users/alice\n";

// A row must appear once, in one form, without empty values: a line holding just a space spoils
// RecordName even though alice stands above it, and a value line after the one-line form is
// refused too. Several values are fine for RecordName but not for the others, so "501 502" is no
// valid UniqueID. Keys are compared whole, so UniqueIDs leaves UniqueID missing. An alias listed
// twice is refused like one that is absent, because exactly one match is required.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryRecordRefusal,
    ::testing::Values(
        RecordCase{"MissingRecordName", std::string(kRest),
                   "(directory_service_parse): RecordName must contain one non-empty row"},
        RecordCase{"KeyAloneWithoutValues", "RecordName:\n" + std::string(kRest),
                   "(directory_service_parse): RecordName must contain one non-empty row"},
        RecordCase{"EmptyValueLine", "RecordName:\n alice\n \n" + std::string(kRest),
                   "(directory_service_parse): RecordName must contain one non-empty row"},
        RecordCase{"RepeatedRow", "RecordName: alice\nRecordName: alice\n" + std::string(kRest),
                   "(directory_service_parse): RecordName must contain one non-empty row"},
        RecordCase{"ValueLineAfterOneLineForm", "RecordName: alice\n bob\n" + std::string(kRest),
                   "(directory_service_parse): RecordName must contain one non-empty row"},
        RecordCase{"NoAliasMatches", "RecordName: alice2 Alice\n" + std::string(kRest),
                   "(directory_service_parse): RecordName aliases do not contain exactly one console username"},
        RecordCase{"AliasTwice", "RecordName:\n alice\n alice\n" + std::string(kRest),
                   "(directory_service_parse): RecordName aliases do not contain exactly one console username"},
        RecordCase{"TwoUniqueIds", "RecordName: alice\nUniqueID: 501 502\nPrimaryGroupID: 20\nNFSHomeDirectory: /Users/alice\n",
                   "(directory_service_parse): UniqueID must contain one non-empty row"},
        RecordCase{"TwoHomesMultiLine",
                   "RecordName: alice\nUniqueID: 501\nPrimaryGroupID: 20\nNFSHomeDirectory:\n /Users/alice\n /Volumes/x\n",
                   "(directory_service_parse): NFSHomeDirectory must contain one non-empty row"},
        RecordCase{"PrefixIsNotTheKey", "RecordName: alice\nUniqueIDs: 501\nPrimaryGroupID: 20\nNFSHomeDirectory: /Users/alice\n",
                   "(directory_service_parse): UniqueID must contain one non-empty row"},
        RecordCase{"BadGid", "RecordName: alice\nUniqueID: 501\nPrimaryGroupID: staff\nNFSHomeDirectory: /Users/alice\n",
                   "(identity_parse): invalid PrimaryGroupID staff: invalid digit found in string"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace halcyra::macos
