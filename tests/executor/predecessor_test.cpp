// Predecessor transaction directories met by a new package run: which are reaped, which are left
// alone, which block the run, and which are refused as malformed, with nothing deleted on refusal.
#include <gtest/gtest.h>

#include "executor/txn_fixture.hpp"
#include "transaction/journal/journal_validate.hpp"

namespace halcyra::testing {
namespace {

using transaction::TransactionJournal;
using transaction::TransactionPhase;
using transaction::TransactionStatus;

// Each table row plants one 1.4.0 transaction directory in the per-user root, runs a 1.5.0 package
// over it, and compares the result, the directory, the host files and the reported lines with the
// row's outcome. A full journal is built first and the row's function then damages or advances it,
// so a row differs from a plain stale predecessor only by what it states. Two separate tests cover
// what a single directory cannot show: several predecessors at once, and an entry that is no
// private directory. The planted directory has to exist before the run starts, and the checks read
// the host after it ends.
const std::string kDigest = std::string(64, 'a');
// The leaf is tied to the journal by version, target and the start of the manifest digest: 1.4.0,
// kTarget and the first 16 of the 64 characters of kDigest. Changing the version in full_journal
// or kDigest without changing this makes every row fail on the leaf check instead of on its own
// subject.
const std::string kLeaf = "1.4.0-aarch64-apple-darwin-aaaaaaaaaaaaaaaa";

// Reaped: a stale predecessor, deleted and reported. Deleted: a finished one whose directory
// deletion never started, deleted quietly by the next run.
enum class Outcome { Reaped, Deleted, LeftAlone, Blocks, Refused };

struct PredecessorCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // Adjusts a journal that holds the full evidence of a verified-phase running transaction; null
  // writes no journal at all.
  void (*change)(TransactionJournal&);
  Outcome outcome;
  const char* refusal = "";  // the message's distinctive part, for Refused
  // Null selects kLeaf; a value plants the same journal under another directory name.
  const char* leaf = nullptr;
  // Written byte for byte and takes precedence over change, for content that serialize_journal
  // would not produce.
  const char* raw_journal = nullptr;
};

// Builds the journal as it stands once both artifacts are verified and no step has been attempted.
// Every path is derived from dir, so dir must be the directory the journal is written to.
// owned_paths ends with six entries: staging, backup, then the downloaded and verified path of
// agentd and of halcyra-desktop.
TransactionJournal full_journal(const std::string& dir) {
  TransactionJournal j = transaction::new_journal(
      transaction::JournalPlan{plan::PlanMode::Install, kTarget, "1.4.0",
                               {plan::StepAction::InstallAgentd, plan::StepAction::RetireLegacyService,
                                plan::StepAction::InstallDesktop, plan::StepAction::WriteInstalledViaManifest,
                                plan::StepAction::LaunchDesktop}},
      kDigest);
  j.owned_paths = {dir + "/staging", dir + "/backup"};
  for (const char* component : {"agentd", "halcyra-desktop"}) {
    transaction::ArtifactJournal a;
    a.component = component;
    a.url = std::string("https://releases.example/") + component;
    a.sha256 = std::string(64, 'b');
    a.sig_url = a.url + ".sig";
    const auto staged = transaction::staged_paths(dir + "/staging", component, a.url);
    a.downloaded_path = staged.downloaded_path;
    a.verified_path = staged.verified_path;
    // The string_view makes this a comparison of characters; two const char pointers would be
    // compared by address.
    a.executable = std::string_view(component) == "agentd";
    j.owned_paths.push_back(a.downloaded_path);
    j.owned_paths.push_back(a.verified_path);
    j.artifacts.emplace(component, a);
  }
  j.phase = TransactionPhase::Verified;
  return j;
}

// Gives the journal the shape of a finished transaction. Status and cleanup_complete must agree,
// and neither artifacts nor owned paths may remain; the committed_with_evidence and
// committed_not_clean rows each break one of these and are refused. The phase stays Verified,
// which does not count against a finished journal.
void terminal(TransactionJournal& j, TransactionStatus s) {
  j.status = s;
  j.cleanup_complete = true;
  j.artifacts.clear();
  j.owned_paths.clear();
}

// The plain TEST_F tests share this class, so SetUp must not call GetParam: they carry no
// parameter.
class PredecessorTest : public ::testing::TestWithParam<PredecessorCase> {
 protected:
  void SetUp() override { HALCYRA_REQUIRE_ROOT(); }
  LoopbackHttpServer server;
};

TEST_P(PredecessorTest, IsClassifiedBeforeAnythingChanges) {
  const PredecessorCase& c = GetParam();
  TxnHost host;
  const Release r(server, "1.5.0");
  // mkdir creates only the last component of a path, so both roots have to be in place before the
  // predecessor directory is made.
  ASSERT_TRUE(transaction::open_private_root(host.layout.transaction_base).has_value());
  ASSERT_TRUE(transaction::open_private_root(host.per_user_root()).has_value());
  const std::string dir = host.per_user_root() + "/" + (c.leaf ? c.leaf : kLeaf);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // With neither raw_journal nor change set, the directory stays empty; that is the no_journal
  // row.
  if (c.raw_journal) {
    write_file(dir + "/transaction-journal.json", c.raw_journal, 0600);
  } else if (c.change) {
    // Built from the real dir even for wrong_leaf, so the paths inside agree with the directory
    // and only the version in its name, 1.4.1 against 1.4.0, is left to object to.
    TransactionJournal j = full_journal(dir);
    c.change(j);
    write_file(dir + "/transaction-journal.json", *transaction::serialize_journal(j), 0600);
  }

  const auto run = host.run(r);
  switch (c.outcome) {
    case Outcome::Reaped:
      ASSERT_TRUE(run.has_value()) << run.error().message();
      EXPECT_FALSE(std::filesystem::exists(dir));
      // Comparing the whole vector also proves that nothing else was reported.
      EXPECT_EQ(host.reported, (std::vector<std::string>{
                                   "halcyra-installer-core: reaped stale pre-side-effect predecessor transaction " +
                                   dir + " (no host mutation was ever attempted)\n"}));
      break;
    case Outcome::Deleted:
      ASSERT_TRUE(run.has_value()) << run.error().message();
      EXPECT_FALSE(std::filesystem::exists(dir));
      // The area must be empty altogether, so the new run's own directory has to be gone as well
      // as the predecessor's.
      EXPECT_TRUE(host.transaction_area().empty()) << ::testing::PrintToString(host.transaction_area());
      EXPECT_TRUE(host.reported.empty());
      break;
    case Outcome::LeftAlone:
      ASSERT_TRUE(run.has_value()) << run.error().message();
      EXPECT_TRUE(std::filesystem::exists(dir + "/transaction-journal.json"));
      EXPECT_TRUE(host.reported.empty());
      break;
    case Outcome::Blocks:
      ASSERT_FALSE(run.has_value());
      EXPECT_EQ(run.error().message(),
                "macOS package executor failed during transaction_predecessor_recovery: unresolved predecessor "
                "transaction " + std::filesystem::path(dir).filename().string() +
                    " already attempted host mutation and requires its exact signed manifest recovery before a new "
                    "package may mutate the host; re-run the exact original installer package to complete "
                    "recovery, then retry this install");
      EXPECT_TRUE(std::filesystem::exists(dir));
      // The snapshot covers the home, Applications and the fake's state but not the transaction
      // area, hence the separate check on dir. An empty tree is the right baseline because TxnHost
      // creates directories only, and a snapshot records no directories.
      EXPECT_EQ(tree_diff(FileTree{}, host.snapshot()), "");
      break;
    case Outcome::Refused:
      ASSERT_FALSE(run.has_value());
      // The kind separates a malformed journal from a blocking one, which also fails the run and
      // leaves everything in place.
      EXPECT_EQ(run.error().kind(), errors::ErrorKind::TransactionInvariant);
      EXPECT_NE(run.error().message().find(c.refusal), std::string::npos) << run.error().message();
      EXPECT_TRUE(std::filesystem::exists(dir));
      EXPECT_EQ(tree_diff(FileTree{}, host.snapshot()), "");
      break;
  }
}

// The attempted rows mostly keep the Verified phase, so a single flag is enough to block;
// swapped_without_flags shows the reverse, a phase past Verified blocking with no flag set.
INSTANTIATE_TEST_SUITE_P(
    Table, PredecessorTest,
    ::testing::Values(
        PredecessorCase{"no_journal", nullptr, Outcome::Blocks},
        PredecessorCase{"stale_no_phase",
                        [](TransactionJournal& j) {
                          // Without a phase nothing has been downloaded yet, so the artifacts and
                          // owned paths go too.
                          j.phase.reset();
                          j.artifacts.clear();
                          j.owned_paths.clear();
                        },
                        Outcome::Reaped},
        PredecessorCase{"stale_downloaded", [](TransactionJournal& j) { j.phase = TransactionPhase::Downloaded; },
                        Outcome::Reaped},
        PredecessorCase{"stale_verified", [](TransactionJournal&) {}, Outcome::Reaped},
        PredecessorCase{"agentd_attempted", [](TransactionJournal& j) { j.agentd_attempted = true; }, Outcome::Blocks},
        PredecessorCase{"service_attempted",
                        [](TransactionJournal& j) {
                          j.service_attempted = true;
                          j.phase = TransactionPhase::AgentdSwapped;
                        },
                        Outcome::Blocks},
        PredecessorCase{"desktop_attempted", [](TransactionJournal& j) { j.desktop_attempted = true; }, Outcome::Blocks},
        PredecessorCase{"record_attempted", [](TransactionJournal& j) { j.record_attempted = true; }, Outcome::Blocks},
        PredecessorCase{"launch_attempted", [](TransactionJournal& j) { j.desktop_launch_attempted = true; },
                        Outcome::Blocks},
        PredecessorCase{"swapped_without_flags", [](TransactionJournal& j) { j.phase = TransactionPhase::AgentdSwapped; },
                        Outcome::Blocks},
        PredecessorCase{"recovery_required",
                        [](TransactionJournal& j) {
                          j.status = TransactionStatus::RecoveryRequired;
                          j.agentd_attempted = true;
                        },
                        Outcome::Blocks},
        PredecessorCase{"committed_clean", [](TransactionJournal& j) { terminal(j, TransactionStatus::Committed); },
                        Outcome::Deleted},
        PredecessorCase{"rolled_back_clean", [](TransactionJournal& j) { terminal(j, TransactionStatus::RolledBack); },
                        Outcome::Deleted},
        PredecessorCase{"committed_with_evidence",
                        [](TransactionJournal& j) {
                          // Sets the same two fields as terminal() but keeps the artifacts and
                          // owned paths, which is the whole difference from committed_clean.
                          j.status = TransactionStatus::Committed;
                          j.cleanup_complete = true;
                        },
                        Outcome::Refused, "terminal predecessor journal still owns transaction evidence"},
        PredecessorCase{"committed_not_clean", [](TransactionJournal& j) { j.status = TransactionStatus::Committed; },
                        Outcome::Refused, "predecessor journal status and cleanup_complete are inconsistent"},
        PredecessorCase{"wrong_leaf", [](TransactionJournal&) {}, Outcome::Refused,
                        "predecessor root leaf does not match journal version, target, and manifest digest",
                        "1.4.1-aarch64-apple-darwin-aaaaaaaaaaaaaaaa"},
        PredecessorCase{"unknown_component",
                        [](TransactionJournal& j) {
                          // Takes a copy, because the erase below destroys the map's own element.
                          // Key and component are both changed to cli, so they still agree and
                          // only the name is unknown.
                          auto a = j.artifacts.at("agentd");
                          a.component = "cli";
                          j.artifacts.erase("agentd");
                          j.artifacts.emplace("cli", a);
                        },
                        Outcome::Refused, "predecessor journal artifact identity is malformed"},
        PredecessorCase{"partial_evidence",
                        [](TransactionJournal& j) {
                          // This flag alone would give Blocks, as in agentd_attempted. Dropping
                          // the last owned path, the desktop's verified one, leaves five of six
                          // and turns the result into Refused: the evidence is checked before a
                          // journal may count as unresolved.
                          j.agentd_attempted = true;
                          j.owned_paths.pop_back();
                        },
                        Outcome::Refused, "predecessor active journal does not own its complete staging and backup set"},
        PredecessorCase{"duplicate_owned",
                        [](TransactionJournal& j) { j.owned_paths.push_back(j.owned_paths.front()); },
                        Outcome::Refused, "predecessor journal owned_paths contain a duplicate or unexpected path"},
        PredecessorCase{"unreadable", nullptr, Outcome::Refused,
                        "cannot be read by this installer build (", nullptr, "{\"schema_version\": 5, \"extra\": 1}"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Reaping is not held back by a later block: the run fails, yet the stale directory is gone and
// reported.
TEST_F(PredecessorTest, UnresolvedPredecessorsAreNamedInPathOrderAfterStaleOnesAreReaped) {
  TxnHost host;
  const Release r(server, "1.5.0");
  ASSERT_TRUE(transaction::open_private_root(host.layout.transaction_base).has_value());
  ASSERT_TRUE(transaction::open_private_root(host.per_user_root()).has_value());
  const std::string root = host.per_user_root();
  const std::string stale = root + "/" + kLeaf;
  ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
  write_file(stale + "/transaction-journal.json", *transaction::serialize_journal(full_journal(stale)), 0600);
  // Created in reverse order, so naming mm-unresolved cannot come from creation order. Neither has
  // a journal, which is enough to block.
  for (const char* name : {"zz-unresolved", "mm-unresolved"}) ASSERT_EQ(::mkdir((root + "/" + name).c_str(), 0700), 0);
  const auto run = host.run(r);
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().message().find("unresolved predecessor transaction mm-unresolved already"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(host.reported.size(), 1u);
}

// The mode makes the difference here: the 0700 directories with equally arbitrary names in the
// test above count as unresolved predecessors, while this 0755 one is refused as an entry.
TEST_F(PredecessorTest, StrayEntryIsRefusedAndNothingIsDeleted) {
  TxnHost host;
  const Release r(server, "1.5.0");
  ASSERT_TRUE(transaction::open_private_root(host.layout.transaction_base).has_value());
  ASSERT_TRUE(transaction::open_private_root(host.per_user_root()).has_value());
  const std::string stray = host.per_user_root() + "/stray";
  ASSERT_EQ(::mkdir(stray.c_str(), 0755), 0);
  const auto run = host.run(r);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "installer transaction invariant failed: predecessor transaction entry " + stray +
                                       " is not an expected private directory");
  EXPECT_TRUE(std::filesystem::exists(stray));
}

}  // namespace
}  // namespace halcyra::testing
