/*
 * Runs the cleanup of one transaction directory against real files. Each scenario first shapes the
 * disk through a fixture holding the root, its tombstone name and its ledger, then calls cleanup()
 * and compares directory listings. The states exercised follow the protocol's order: ledger
 * written, root renamed to the tombstone, entries recorded, entries deleted one by one, tombstone
 * removed, ledger removed. Resume cases start at a point along that path and must finish it;
 * refusal cases must return their error with the tree's listing unchanged and the ledger still
 * there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cleanup/cleanup_fixture.hpp"

namespace halcyra::transaction {
namespace {

using test::CleanupFixture;
using test::exists;
using test::tree_of;

// Turns hex-encoded ledger entries back into plain paths, keeping their order, so the order can be
// asserted readably.
std::vector<std::string> relative_paths(const std::vector<CleanupLedgerEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(test::decoded(e));
  return out;
}

TEST(CleanupTree, FlattensEveryDirectoryAfterItsContentsInByteOrder) {
  CleanupFixture f;
  auto fd = test::open_dir(f.root);
  auto snapshot = snapshot_retained_tree(fd.get(), f.root, f.uid, f.gid);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // The two directories are empty here, so this shows plain byte order: '-' (0x2d) puts the
  // journal ahead of the lock, whose next byte is '.' (0x2e).
  EXPECT_EQ(relative_paths(flatten_snapshot(*snapshot)),
            (std::vector<std::string>{"backup", "staging", "transaction-journal.json",
                                      "transaction.lock"}));

  test::TempDir dir;
  test::make_dir(dir / "a");
  test::make_dir(dir / "a/b");
  test::write_file(dir / "a/b/c", "c", 0600);
  test::write_file(dir / "B", "", 0600);
  // The name starts with byte 0xc3 and must sort last, after "B" (0x42) and "a" (0x61). Comparing
  // bytes as signed chars would put it first.
  test::write_file(dir / "\xc3\xa9", "", 0600);
  auto nested_fd = test::open_dir(dir.path());
  auto nested = snapshot_retained_tree(nested_fd.get(), dir.path(), f.uid, f.gid);
  ASSERT_TRUE(nested) << nested.error().message();
  const auto entries = flatten_snapshot(*nested);
  // a/b/c comes before a/b, and a/b before a, because rmdir only removes an empty directory.
  // Deleting in list order therefore never meets a directory that still has recorded contents.
  EXPECT_EQ(relative_paths(entries),
            (std::vector<std::string>{"B", "a/b/c", "a/b", "a", "\xc3\xa9"}));
  // 61 2f 62 2f 63 is "a/b/c": the separators are encoded along with the names.
  EXPECT_EQ(entries[1].relative_hex, "612f622f63");
  EXPECT_EQ(entries[1].identity, stat_identity(test::lstat_of(dir / "a/b/c")));
}

TEST(CleanupProtocol, DeletesTheTreeTheTombstoneAndTheLedger) {
  CleanupFixture f;
  // An unrelated file beside the root. It must be the sole survivor, which also shows that neither
  // the tombstone nor the ledger is left in the parent.
  test::write_file(f.parent / "neighbour", "", 0600);
  auto r = f.cleanup();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(tree_of(f.parent.path()), std::vector<std::string>{"neighbour"});
}

// One on-disk state that an interrupted run can leave; the next run must complete from it.
struct ResumeCase {
  const char* name;
  // Receives a new fixture with the root in place and no ledger, and has to put on disk both the
  // directory state and the ledger that goes with it.
  std::function<void(CleanupFixture&)> leave;
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

// Removes the first n snapshot entries below the tombstone, as the deletion loop would have.
void delete_first(CleanupFixture& f, const std::vector<CleanupLedgerEntry>& entries,
                  std::size_t n) {
  // Relies on the entries being listed contents first, so that each rmdir finds its directory
  // empty. The tombstone must already exist, and n must not exceed the number of entries.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string path = f.tombstone_path() + "/" + test::decoded(entries[i]);
    // The recorded mode picks the call. A failed ASSERT returns from this helper alone, so the
    // tests check for fatal failures after the setup has run.
    ASSERT_EQ(S_ISDIR(entries[i].identity.mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str()), 0)
        << path;
  }
}

// Ledger at "deleting" after the first `deleted` entries are gone, with the cursor as given.
std::function<void(CleanupFixture&)> deleting(std::size_t deleted, std::uint64_t next,
                                              std::optional<std::uint64_t> in_progress,
                                              bool remove_tombstone = false) {
  // Everything is captured by value because the function runs long after deleting() has returned.
  // As an example, deleting(2, 1, 1) removes backup and staging while the ledger still says entry
  // 1 is in progress: the state after a deletion that was not yet recorded.
  return [=](CleanupFixture& f) {
    f.rename_to_tombstone();
    CleanupLedger l = f.fresh_ledger();
    // Read before anything is deleted, so the ledger also lists the entries that delete_first()
    // then removes, with the identities they had in the full tree.
    l.entries = f.entries_of_tombstone();
    l.cursor = CleanupCursor::Deleting;
    l.next = next;
    l.in_progress = in_progress;
    delete_first(f, l.entries, deleted);
    if (remove_tombstone) {
      // rmdir needs an empty directory, so remove_tombstone only works when deleted covers the
      // whole list, which is four entries for this fixture.
      ASSERT_EQ(::rmdir(f.tombstone_path().c_str()), 0);
    }
    f.write_ledger(l);
  };
}

class CleanupResume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(CleanupResume, CompletesFromTheStateLeftBehind) {
  CleanupFixture f;
  test::write_file(f.parent / "neighbour", "n", 0600);
  GetParam().leave(f);
  // An ASSERT that fails inside leave() ends only that function. Without this check the test would
  // go on with a half-built state and report a misleading error.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto r = f.cleanup();
  ASSERT_TRUE(r) << r.error().message();
  // The same end state is expected from each starting point: no root, no tombstone, no ledger, and
  // the neighbour untouched.
  EXPECT_EQ(tree_of(f.parent.path()), std::vector<std::string>{"neighbour"});
}

INSTANTIATE_TEST_SUITE_P(
    States, CleanupResume,
    ::testing::Values(ResumeCase{"intent_persisted_root_in_place",
                                 [](CleanupFixture& f) { f.write_ledger(f.fresh_ledger()); }},
                      ResumeCase{"intent_persisted_only_tombstone",
                                 [](CleanupFixture& f) {
                                   // The ledger goes first and the rename second, as in an
                                   // interruption between the rename and the cursor update. The
                                   // cursor then lags behind the disk, and the run has to notice
                                   // that the directory already carries its tombstone name.
                                   f.write_ledger(f.fresh_ledger());
                                   f.rename_to_tombstone();
                                 }},
                      ResumeCase{"tombstone_renamed",
                                 [](CleanupFixture& f) {
                                   f.rename_to_tombstone();
                                   CleanupLedger l = f.fresh_ledger();
                                   // The rename is recorded but the entry list is still empty, so
                                   // the resumed run has to take the snapshot itself.
                                   l.cursor = CleanupCursor::TombstoneRenamed;
                                   f.write_ledger(l);
                                 }},
                      ResumeCase{"snapshot_persisted",
                                 [](CleanupFixture& f) {
                                   f.rename_to_tombstone();
                                   CleanupLedger l = f.fresh_ledger();
                                   // The list is recorded and nothing has been deleted yet, so the
                                   // tree must still match it in full.
                                   l.entries = f.entries_of_tombstone();
                                   l.cursor = CleanupCursor::SnapshotPersisted;
                                   f.write_ledger(l);
                                 }},
                      ResumeCase{"snapshot_persisted_root_moved_back",
                                 [](CleanupFixture& f) {
                                   f.rename_to_tombstone();
                                   CleanupLedger l = f.fresh_ledger();
                                   l.entries = f.entries_of_tombstone();
                                   l.cursor = CleanupCursor::SnapshotPersisted;
                                   f.write_ledger(l);
                                   // The cursor is past the rename, yet the directory is back
                                   // under its original name. The refusal case
                                   // file_added_after_durable_snapshot ends in just this
                                   // arrangement, so a later run must be able to start from it.
                                   ASSERT_EQ(::rename(f.tombstone_path().c_str(), f.root.c_str()),
                                             0);
                                 }},
                      ResumeCase{"deleting_before_first_entry", deleting(0, 0, std::nullopt)},
                      ResumeCase{"deleting_in_progress_entry_already_gone", deleting(2, 1, 1)},
                      ResumeCase{"deleting_in_progress_entry_still_there", deleting(1, 1, 1)},
                      ResumeCase{"deleting_between_entries", deleting(2, 2, std::nullopt)},
                      ResumeCase{"deleting_all_entries_gone", deleting(4, 4, std::nullopt)},
                      ResumeCase{"tombstone_removed_ledger_left",
                                 deleting(4, 4, std::nullopt, true)},
                      ResumeCase{"intent_persisted_root_already_gone",
                                 [](CleanupFixture& f) {
                                   f.write_ledger(f.fresh_ledger());
                                   f.rename_to_tombstone();
                                   // The entry list is built as an argument, before the first
                                   // deletion. Once all four entries and the tombstone are gone,
                                   // only a ledger still at its first cursor remains, and the run
                                   // has to remove it instead of reporting a missing root.
                                   delete_first(f, f.entries_of_tombstone(), 4);
                                   ASSERT_EQ(::rmdir(f.tombstone_path().c_str()), 0);
                                 }}),
    [](const auto& p) { return std::string(p.param.name); });

// Where the directory is after the refusal: moved back (or never moved), left as the tombstone, or
// (for the refusal of two names) both untouched.
enum class EndsAt { root, tombstone, both };

// One setup, the start of the error it must cause, and the place where the directory must be
// afterwards. The message is a prefix, so cases may leave out a variable tail.
struct RefusalCase {
  const char* name;
  std::function<void(CleanupFixture&)> setup;
  const char* message;  // "{tomb}" stands for the tombstone path, "{parent}" for the parent
  EndsAt ends_at;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class CleanupRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CleanupRefusal, GivesItsErrorDeletesNothingAndKeepsTheLedger) {
  const RefusalCase& c = GetParam();
  CleanupFixture f;
  c.setup(f);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // Taken after the setup, so entries the setup itself deleted don't count as losses. When both
  // names exist the root is listed, which matches the choice made after the run.
  const std::string where = exists(f.root) ? f.root : f.tombstone_path();
  // Listings are relative to the directory, so the one taken here can be compared with the later
  // one even if the directory has moved between its two names.
  const auto before = tree_of(where);

  auto r = f.cleanup();
  ASSERT_FALSE(r);
  std::string expected = c.message;
  for (auto [token, value] : {std::pair<std::string, std::string>{"{tomb}", f.tombstone_path()},
                              {"{parent}", f.parent.path()}}) {
    // The search starts again from the beginning after each replacement and ends when the token is
    // gone. A value that contained its own token would never let it end.
    for (std::size_t at; (at = expected.find(token)) != std::string::npos;)
      expected.replace(at, token.size(), value);
  }
  EXPECT_TRUE(r.error().message().starts_with(expected)) << r.error().message();

  const std::string after = c.ends_at == EndsAt::tombstone ? f.tombstone_path() : f.root;
  EXPECT_EQ(tree_of(after), before);
  // EndsAt::both satisfies this check and the next one: it is neither tombstone nor root, so both
  // names are expected to exist.
  EXPECT_EQ(exists(f.root), c.ends_at != EndsAt::tombstone);
  EXPECT_EQ(exists(f.tombstone_path()), c.ends_at != EndsAt::root);
  // Many setups, such as both_names_present, write no ledger. There the run must have created it
  // before refusing.
  EXPECT_TRUE(exists(f.ledger_path()));
}

const std::string kIdentity = "macOS package executor failed during transaction_cleanup_identity: ";

// One message covers several mismatches: a wrong leaf, another schema version, next past the end
// of the list, and in_progress ahead of next. Only the setup tells these cases apart.
const char* kNotThisRoot =
    "macOS package executor failed during transaction_cleanup_ledger: cleanup ledger does not "
    "match the verified terminal root";

// A fresh ledger for the root in place, changed before it is written.
std::function<void(CleanupFixture&)> ledger_with(std::function<void(CleanupLedger&)> change) {
  // The root keeps its original name, so a refusal from a ledger changed here ends with the
  // directory still there.
  return [=](CleanupFixture& f) {
    CleanupLedger l = f.fresh_ledger();
    change(l);
    f.write_ledger(l);
  };
}

// Ledger at "deleting" over the untouched tombstone, its entries replaced by `entries`.
std::function<void(CleanupFixture&)> deleting_with(std::vector<std::string> relative) {
  // The strings go into the ledger as they are, which allows text that is not hex at all. Each
  // entry borrows the tombstone's own identity, since the expected errors concern the path alone.
  // Among the cases, "61002f62" is "a", NUL, "/b", with the NUL in a directory component, while
  // "612f6200" has it at the end of the leaf.
  return [=](CleanupFixture& f) {
    f.rename_to_tombstone();
    CleanupLedger l = f.fresh_ledger();
    for (const auto& path : relative)
      l.entries.push_back({path, stat_identity(test::lstat_of(f.tombstone_path()))});
    l.cursor = CleanupCursor::Deleting;
    f.write_ledger(l);
  };
}

// Where a case ends depends on how far it got. Faults found while taking the snapshot name a
// {tomb} path yet end at the root, because the directory was renamed first and then moved back.
// With the cursor at Deleting the tombstone stays where it is, since entries may already be
// missing from it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanupRefusal,
    ::testing::Values(
        RefusalCase{"both_names_present",
                    [](CleanupFixture& f) { test::make_dir(f.tombstone_path()); },
                    "macOS package executor failed during transaction_cleanup_identity: original "
                    "and tombstone transaction roots both exist",
                    EndsAt::both},
        RefusalCase{"other_inode_than_verified", [](CleanupFixture& f) { f.ino_ += 1; },
                    "macOS package executor failed during transaction_cleanup_identity: "
                    "transaction root no longer matches the verified terminal inode",
                    EndsAt::root},
        RefusalCase{"root_mode_not_0700",
                    [](CleanupFixture& f) { ASSERT_EQ(::chmod(f.root.c_str(), 0750), 0); },
                    "macOS package executor failed during transaction_cleanup_identity: "
                    "transaction root no longer matches the verified terminal inode",
                    EndsAt::root},
        RefusalCase{"tombstone_not_the_verified_root",
                    [](CleanupFixture& f) {
                      f.write_ledger(f.fresh_ledger());
                      // The real root is kept under another name and not deleted. While it exists
                      // its inode number can't be given to the new directory, so the two are sure
                      // to differ.
                      ASSERT_EQ(::rename(f.root.c_str(), (f.parent / "kept").c_str()), 0);
                      test::make_dir(f.tombstone_path());
                    },
                    "macOS package executor failed during transaction_cleanup_identity: "
                    "transaction root no longer matches the verified terminal inode",
                    EndsAt::tombstone},
        RefusalCase{"hard_linked_file",
                    [](CleanupFixture& f) {
                      // The link raises the count of both names to two. backup/lock is the one
                      // reported because the walk reaches backup before transaction.lock.
                      ASSERT_EQ(::link((f.root + "/transaction.lock").c_str(),
                                       (f.root + "/backup/lock").c_str()),
                                0);
                    },
                    "macOS package executor failed during transaction_cleanup_identity: "
                    "{tomb}/backup/lock is hard linked",
                    EndsAt::root},
        RefusalCase{"group_writable_file",
                    [](CleanupFixture& f) {
                      // 0620 adds write access for the group and leaves the owner's bits alone, so
                      // the permission check alone can refuse it.
                      ASSERT_EQ(::chmod((f.root + "/transaction-journal.json").c_str(), 0620), 0);
                    },
                    "macOS package executor failed during transaction_cleanup_identity: "
                    "{tomb}/transaction-journal.json is not an exact private transaction entry",
                    EndsAt::root},
        RefusalCase{
            "other_writable_directory",
            [](CleanupFixture& f) { ASSERT_EQ(::chmod((f.root + "/staging").c_str(), 0702), 0); },
            "macOS package executor failed during transaction_cleanup_identity: "
            "{tomb}/staging is not an exact private transaction entry",
            EndsAt::root},
        RefusalCase{"symbolic_link",
                    [](CleanupFixture& f) {
                      // Following this link would lead the walk out of the tree to "/". It has to
                      // be judged as an entry in its own right.
                      ASSERT_EQ(::symlink("/", (f.root + "/staging/up").c_str()), 0);
                    },
                    "macOS package executor failed during transaction_cleanup_identity: "
                    "{tomb}/staging/up is not an exact private transaction entry",
                    EndsAt::root},
        RefusalCase{"fifo",
                    [](CleanupFixture& f) {
                      ASSERT_EQ(::mkfifo((f.root + "/backup/pipe").c_str(), 0600), 0);
                    },
                    "macOS package executor failed during transaction_cleanup_identity: "
                    "{tomb}/backup/pipe is not a regular file or directory",
                    EndsAt::root},
        RefusalCase{"nested_too_deeply",
                    [](CleanupFixture& f) {
                      std::string dir = f.root + "/staging";
                      // staging is already one level below the root, so the innermost directory
                      // lies one level deeper than kMaxRetainedTreeDepth. The expected text stops
                      // after four levels, which keeps the case from depending on the exact depth
                      // reported.
                      for (std::size_t i = 0; i < kMaxRetainedTreeDepth; ++i) {
                        dir += "/d";
                        test::make_dir(dir);
                      }
                    },
                    "macOS package executor failed during transaction_cleanup_identity: "
                    "{tomb}/staging/d/d/d/d",
                    EndsAt::root},
        RefusalCase{"file_added_after_durable_snapshot",
                    [](CleanupFixture& f) {
                      f.rename_to_tombstone();
                      CleanupLedger l = f.fresh_ledger();
                      l.entries = f.entries_of_tombstone();
                      l.cursor = CleanupCursor::SnapshotPersisted;
                      f.write_ledger(l);
                      // Added after the list was written, so no entry records it. Nothing has been
                      // deleted at this cursor, which is why the directory can still go back to
                      // its original name.
                      test::write_file(f.tombstone_path() + "/staging/late", "", 0600);
                    },
                    "macOS package executor failed during transaction_cleanup_identity: retained "
                    "tree snapshot changed before zero-delete cleanup resumed",
                    EndsAt::root},
        RefusalCase{"entry_replaced_under_the_same_name",
                    [](CleanupFixture& f) {
                      // Leaves backup and staging deleted with next at 2, so the journal is the
                      // next entry to go.
                      deleting(2, 2, std::nullopt)(f);
                      const std::string journal = f.tombstone_path() + "/transaction-journal.json";
                      // The replacement is created while the old journal still exists, so it gets
                      // a different inode. The rename then puts it under the recorded name: the
                      // name matches and the identity doesn't.
                      test::write_file(journal + ".new", "{}", 0600);
                      ASSERT_EQ(::rename((journal + ".new").c_str(), journal.c_str()), 0);
                    },
                    "macOS package executor failed during transaction_cleanup_identity: "
                    "{tomb}/transaction-journal.json changed after cleanup snapshot",
                    EndsAt::tombstone},
        RefusalCase{"in_progress_ahead_of_next",
                    [](CleanupFixture& f) {
                      f.rename_to_tombstone();
                      CleanupLedger l = f.fresh_ledger();
                      l.entries = f.entries_of_tombstone();
                      l.cursor = CleanupCursor::Deleting;
                      l.next = 2;
                      // An entry in progress has to be the one next points at, as in the resume
                      // cases that use 1 and 1. With 2 and 3 the ledger contradicts itself, and no
                      // entry may be deleted on its word.
                      l.in_progress = 3;
                      f.write_ledger(l);
                    },
                    kNotThisRoot, EndsAt::tombstone},
        RefusalCase{"next_beyond_entries", ledger_with([](CleanupLedger& l) { l.next = 1; }),
                    kNotThisRoot, EndsAt::root},
        RefusalCase{"ledger_of_another_leaf", ledger_with([](CleanupLedger& l) {
                      // "other" is valid hex-encoded text, so the ledger parses and fails only
                      // when compared with the root's own leaf.
                      l.original_leaf_hex = hex_encode("other");
                    }),
                    kNotThisRoot, EndsAt::root},
        RefusalCase{"ledger_schema_2", ledger_with([](CleanupLedger& l) { l.schema_version = 2; }),
                    kNotThisRoot, EndsAt::root},
        RefusalCase{"ledger_mode_0644",
                    [](CleanupFixture& f) {
                      f.write_ledger(f.fresh_ledger());
                      // Changed after a correct write. The contents are valid and only read bits
                      // were added, but the mode must equal 0600 exactly.
                      ASSERT_EQ(::chmod(f.ledger_path().c_str(), 0644), 0);
                    },
                    "macOS package executor failed during transaction_cleanup_ledger: cleanup "
                    "ledger mode is not exactly 0600",
                    EndsAt::root},
        RefusalCase{"ledger_unparsable",
                    [](CleanupFixture& f) { test::write_file(f.ledger_path(), "{\"schema", 0600); },
                    "macOS package executor failed during transaction_cleanup_ledger: invalid "
                    "cleanup ledger: ",
                    EndsAt::root},
        RefusalCase{"ledger_is_a_symlink",
                    [](CleanupFixture& f) {
                      f.write_ledger(f.fresh_ledger());
                      ASSERT_EQ(::rename(f.ledger_path().c_str(), (f.parent / "real").c_str()), 0);
                      // The link leads to a well-formed ledger in the same directory, so the link
                      // itself is what gets refused.
                      ASSERT_EQ(::symlink("real", f.ledger_path().c_str()), 0);
                    },
                    "i/o error at {parent}: ", EndsAt::root},
        RefusalCase{
            "ledger_is_a_fifo",
            [](CleanupFixture& f) { ASSERT_EQ(::mkfifo(f.ledger_path().c_str(), 0600), 0); },
            "macOS package executor failed during secure_file: ", EndsAt::root},
        RefusalCase{"entry_path_climbs_out", deleting_with({hex_encode("staging/../../x")}),
                    "macOS package executor failed during transaction_cleanup_ledger: cleanup "
                    "ledger contains a non-canonical relative path",
                    EndsAt::tombstone},
        RefusalCase{"entry_path_absolute", deleting_with({hex_encode("/etc")}),
                    "macOS package executor failed during transaction_cleanup_ledger: cleanup "
                    "ledger contains a non-canonical relative path",
                    EndsAt::tombstone},
        RefusalCase{"entry_path_empty", deleting_with({""}),
                    "macOS package executor failed during transaction_cleanup_ledger: cleanup "
                    "ledger contains a non-canonical relative path",
                    EndsAt::tombstone},
        RefusalCase{"entry_path_not_hex", deleting_with({"7x"}),
                    "macOS package executor failed during transaction_cleanup_ledger: invalid "
                    "cleanup path encoding: ",
                    EndsAt::tombstone},
        RefusalCase{"entry_path_odd_hex", deleting_with({"616"}),
                    "macOS package executor failed during transaction_cleanup_ledger: invalid "
                    "cleanup path encoding: ",
                    EndsAt::tombstone},
        RefusalCase{"entry_component_with_nul", deleting_with({"61002f62"}),
                    "macOS package executor failed during transaction_cleanup_ledger: cleanup "
                    "path contains NUL",
                    EndsAt::tombstone},
        RefusalCase{"entry_leaf_with_nul", deleting_with({"612f6200"}),
                    "macOS package executor failed during transaction_cleanup_ledger: cleanup "
                    "leaf contains NUL",
                    EndsAt::tombstone}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CleanupProtocol, MalformedRootPathsAreRefused) {
  struct Case {
    std::string path;
    const char* message;
  };
  // The two paths with a NUL are built with an explicit length, 11 and 8, because constructing
  // from a plain literal would stop at the NUL. One has it in the parent part and the other in the
  // leaf, and each gets its own message.
  for (const Case& c : {Case{"tx", "transaction root has no parent"},
                        Case{"/tmp/..", "transaction root has no leaf"},
                        Case{"/tmp/.", "transaction root has no leaf"},
                        Case{std::string("/tmp/a\0b/tx", 11), "parent contains a NUL byte"},
                        Case{std::string("/tmp/t\0x", 8), "leaf contains a NUL byte"}}) {
    // The remaining arguments are the same in each case and match no real directory; the path is
    // rejected on its form.
    auto r = retained_tree_cleanup(c.path, 1, 2, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message(),
        std::string("macOS package executor failed during transaction_cleanup: ") + c.message);
  }
}

TEST(CleanupProtocol, ForeignOwnedEntryIsRefused) {
  HALCYRA_REQUIRE_ROOT();
  CleanupFixture f;
  // Changing the owner needs root, hence the requirement above. The mode stays as it was, so the
  // ownership check is what refuses the entry, with the same wording as a bad mode.
  ASSERT_EQ(::chown((f.root + "/backup").c_str(), 501, 20), 0);
  auto r = f.cleanup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            kIdentity + f.tombstone_path() + "/backup is not an exact private transaction entry");
  // The error names the tombstone path, yet the directory is found under its original name: it was
  // renamed, inspected and moved back.
  EXPECT_TRUE(exists(f.root + "/backup"));
  EXPECT_FALSE(exists(f.tombstone_path()));
}

}  // namespace
}  // namespace halcyra::transaction
