// The package-level entry points. They insist on 0:0 ownership, so they run only as root.
#include <gtest/gtest.h>

#include <functional>

#include "cleanup/cleanup_fixture.hpp"
#include "transaction/transaction_root.hpp"

namespace halcyra::transaction {
namespace {

using test::exists;
using test::tree_of;

// A per-user root stand-in with two finished transaction directories and their pending ledgers:
// "a" still under its own name, "b" already renamed to its tombstone.
struct PendingRoot {
  // Declared before a and b because members are initialised in declaration order and both paths
  // are built from it.
  test::TempDir dir;
  std::string a = dir / "a";
  std::string b = dir / "b";
  std::uint64_t a_dev = 0, a_ino = 0, b_dev = 0, b_ino = 0;

  PendingRoot() {
    for (const std::string& root : {a, b}) {
      test::make_dir(root);
      test::make_dir(root + "/staging");
      test::write_file(root + "/transaction-journal.json", "{}", 0600);
    }
    // Both identities are read while the directories still have their original names. A rename
    // keeps the inode, so the numbers stay valid for b after it moves below.
    a_dev = device_number(test::lstat_of(a).st_dev);
    a_ino = test::lstat_of(a).st_ino;
    b_dev = device_number(test::lstat_of(b).st_dev);
    b_ino = test::lstat_of(b).st_ino;
    write(ledger_for("a", a_dev, a_ino));
    CleanupLedger lb = ledger_for("b", b_dev, b_ino);
    lb.cursor = CleanupCursor::TombstoneRenamed;
    write(lb);
    // EXPECT and not ASSERT, since the ASSERT macros contain a return statement that a constructor
    // can't use.
    EXPECT_EQ(::rename(b.c_str(), (dir / tombstone_name(b_dev, b_ino)).c_str()), 0);
  }

  // Builds a ledger whose tombstone name agrees with its dev and ino. The cursor, the owner and
  // the entries keep their defaults. Conflict cases start from this consistent form and then spoil
  // a chosen part.
  static CleanupLedger ledger_for(std::string_view leaf, std::uint64_t dev, std::uint64_t ino) {
    CleanupLedger l;
    l.original_leaf_hex = hex_encode(leaf);
    l.tombstone_leaf = tombstone_name(dev, ino);
    l.root_dev = dev;
    l.root_ino = ino;
    return l;
  }
  void write(const CleanupLedger& l, std::string name = "") const {
    // By default the file name follows from the ledger's tombstone leaf, so the two agree. Passing
    // a name places a ledger where its contents say it doesn't belong.
    if (name.empty()) name = ledger_name(l.tombstone_leaf);
    auto fd = test::open_dir(dir.path());
    ASSERT_TRUE(persist_cleanup_ledger(fd.get(), dir.path(), name, l));
  }
};

TEST(ResumePendingCleanups, CompletesEveryLedgerAndDropsStrayLedgerTemporaries) {
  HALCYRA_REQUIRE_ROOT();
  PendingRoot w;
  test::write_file(w.dir / "coordinator.lock", "", 0600);
  // A partly written temporary. Its text would not parse, so it has to be recognised by name and
  // dropped; reading it as a ledger would fail the whole run.
  test::write_file(w.dir / ".cleanup-ledger.77.3", "{\"schema_ver", 0600);
  auto r = resume_pending_cleanups(w.dir.path());
  ASSERT_TRUE(r) << r.error().message();
  // The unrelated lock file stays, while both directories, both ledgers and the temporary are
  // gone.
  EXPECT_EQ(tree_of(w.dir.path()), std::vector<std::string>{"coordinator.lock"});
}

struct ConflictCase {
  const char* name;
  std::function<void(PendingRoot&)> add;  // a second ledger beside the valid one for "a"
  const char* message;
};
void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }

class ResumeConflict : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(ResumeConflict, RefusesBeforeAnyCleanupRuns) {
  HALCYRA_REQUIRE_ROOT();
  PendingRoot w;
  // Leave only "a"'s ledger, then add the case's second one.
  ASSERT_EQ(::unlink((w.dir / ledger_name(tombstone_name(w.b_dev, w.b_ino))).c_str()), 0);
  // The unlink above freed the ledger name derived from b's inode, so a case can use it for its
  // own ledger. The directory b itself stays under its tombstone name.
  GetParam().add(w);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto before = tree_of(w.dir.path());
  auto r = resume_pending_cleanups(w.dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      std::string("macOS package executor failed during transaction_cleanup_ledger: ") +
      GetParam().message))
      << r.error().message();
  // The ledger for "a" is valid and could be completed alone. An unchanged listing shows that the
  // ledgers are checked together before the first one is acted on.
  EXPECT_EQ(tree_of(w.dir.path()), before);
}

const char* kConflict = "conflicting or non-canonical cleanup ledgers in transaction parent";

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeConflict,
    ::testing::Values(
        ConflictCase{"same_inode_under_another_name",
                     [](PendingRoot& w) {
                       // The contents repeat a's inode and leaf under b's ledger name, so two
                       // files claim the same directory.
                       w.write(PendingRoot::ledger_for("a", w.a_dev, w.a_ino),
                               ledger_name(tombstone_name(w.b_dev, w.b_ino)));
                     },
                     kConflict},
        ConflictCase{
            "same_original_leaf",
            [](PendingRoot& w) { w.write(PendingRoot::ledger_for("a", w.b_dev, w.b_ino)); },
            kConflict},
        ConflictCase{"same_original_leaf_in_other_hex_case",
                     [](PendingRoot& w) {
                       CleanupLedger l = PendingRoot::ledger_for("", w.b_dev, w.b_ino);
                       // "3A" and "3a" both decode to ":", so the clash shows only when decoded
                       // leaves are compared; as text they differ. The second ledger uses b_dev +
                       // 1 to get a tombstone and file name of its own, leaving the leaf as the
                       // only thing the two share.
                       l.original_leaf_hex = "3A";  // ":" vs "3a" below
                       w.write(l);
                       CleanupLedger c = PendingRoot::ledger_for(":", w.b_dev + 1, w.b_ino);
                       w.write(c);
                     },
                     kConflict},
        ConflictCase{"tombstone_not_derived_from_inode",
                     [](PendingRoot& w) {
                       CleanupLedger l = PendingRoot::ledger_for("b", w.b_dev, w.b_ino);
                       // write() takes the file name from this altered leaf, so file name and
                       // contents agree. What no longer fits is the leaf and the recorded dev and
                       // ino.
                       l.tombstone_leaf = ".halcyra-terminal-cleanup.1.1";
                       w.write(l);
                     },
                     kConflict},
        ConflictCase{"bare_suffix_name",
                     [](PendingRoot& w) {
                       w.write(PendingRoot::ledger_for("b", w.b_dev, w.b_ino),
                               ".cleanup-ledger.json");
                     },
                     kConflict},
        ConflictCase{"foreign_owner_contract",
                     [](PendingRoot& w) {
                       CleanupLedger l = PendingRoot::ledger_for("b", w.b_dev, w.b_ino);
                       // The sole change to a consistent ledger. The parent belongs to 0:0, and a
                       // ledger that expects another owner must not be acted on.
                       l.expected_uid = 501;
                       w.write(l);
                     },
                     "cleanup ledger owner contract does not match its parent"},
        ConflictCase{"leaf_not_hex",
                     [](PendingRoot& w) {
                       CleanupLedger l = PendingRoot::ledger_for("b", w.b_dev, w.b_ino);
                       // An even length with one character that isn't a hex digit, so the digit
                       // check is what fails.
                       l.original_leaf_hex = "6g";
                       w.write(l);
                     },
                     "invalid original leaf encoding: "},
        ConflictCase{
            "leaf_with_slash",
            [](PendingRoot& w) { w.write(PendingRoot::ledger_for("b/c", w.b_dev, w.b_ino)); },
            "cleanup ledger original leaf is not canonical"},
        ConflictCase{
            "leaf_is_parent_reference",
            [](PendingRoot& w) { w.write(PendingRoot::ledger_for("..", w.b_dev, w.b_ino)); },
            "cleanup ledger original leaf is not canonical"},
        ConflictCase{"leaf_empty",
                     [](PendingRoot& w) { w.write(PendingRoot::ledger_for("", w.b_dev, w.b_ino)); },
                     "cleanup ledger original leaf is not canonical"},
        ConflictCase{"ledger_unreadable",
                     [](PendingRoot& w) {
                       // "{}" would not pass as a ledger either, but the expected error is about
                       // the mode, so the mode is checked before the contents.
                       test::write_file(w.dir / ledger_name(tombstone_name(w.b_dev, w.b_ino)), "{}",
                                        0644);
                     },
                     "cleanup ledger mode is not exactly 0600"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DeleteTransactionDirectory, DeletesOnlyDirectlyInsideThePerUserRoot) {
  HALCYRA_REQUIRE_ROOT();
  test::TempDir host;
  const auto layout = os::HostLayout::rooted(host.path());
  const std::string user_root = per_user_root_path(layout, 501);
  // Creates both the nested directory and the other user's root, so the refusals below can't be
  // put down to a missing parent.
  ASSERT_EQ(
      ::system(
          ("mkdir -p '" + user_root + "/nested' '" + layout.transaction_base + "/502'").c_str()),
      0);

  // In order: another user's root, one level too deep, the root itself, its parent reference, a
  // step sideways through "..", and a relative path. Only a direct child of the user's own root is
  // acceptable.
  for (const std::string& outside :
       {layout.transaction_base + "/502/tx", user_root + "/nested/tx", user_root, user_root + "/..",
        user_root + "/../502", std::string("tx")}) {
    auto r = delete_transaction_directory(layout, 501, outside, 1, 2);
    ASSERT_FALSE(r) << outside;
    EXPECT_EQ(r.error().message(), "macOS package executor failed during transaction_cleanup: " +
                                       outside + " is outside the package transaction root");
  }

  const std::string tx = user_root + "/1.2.3-aarch64-apple-darwin-0123456789abcdef";
  test::make_dir(tx);
  test::make_dir(tx + "/backup");
  test::write_file(tx + "/transaction-journal.json", "{}", 0600);
  // The identity has to be read before the call, which takes the device and inode of the directory
  // the caller means to delete and not just its path.
  const auto st = test::lstat_of(tx);
  auto r = delete_transaction_directory(layout, 501, tx, device_number(st.st_dev), st.st_ino);
  ASSERT_TRUE(r) << r.error().message();
  // The sibling directory remains, and no tombstone or ledger is left beside it.
  EXPECT_EQ(tree_of(user_root), std::vector<std::string>{"nested/"});
}

}  // namespace
}  // namespace halcyra::transaction
