#include "transaction/journal/journal_validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/path.hpp"
#include "journal/journal_fixture.hpp"
#include "transaction/journal/journal.hpp"

namespace halcyra::transaction {
namespace {

using test::kTxDir;

struct ValidationCase {
  const char* name;
  std::function<void(TransactionJournal&)> change;
  const char* message;  // nullptr: the journal is valid
};
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class JournalValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(JournalValidation, ChecksInOrderWithExactText) {
  const ValidationCase& c = GetParam();
  TransactionJournal journal = test::running_journal();
  c.change(journal);
  auto result = validate_journal(journal, test::install_plan(), test::kDigest, kTxDir,
                                 test::expected_artifacts());
  if (c.message == nullptr) {
    EXPECT_TRUE(result) << result.error().message();
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), errors::ErrorKind::TransactionInvariant);
  EXPECT_EQ(result.error().message(),
            std::string("installer transaction invariant failed: ") + c.message);
}

void terminal(TransactionJournal& j, TransactionStatus status) {
  j.status = status;
  j.cleanup_complete = true;
  j.artifacts.clear();
  j.owned_paths.clear();
}

const std::string kStaging = std::string(kTxDir) + "/staging";

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalValidation,
    ::testing::Values(
        // Journals that pass.
        ValidationCase{"verified_running_journal", [](auto&) {}, nullptr},
        ValidationCase{"pre_side_effect_journal",
                       [](auto& j) {
                         j.phase.reset();
                         j.artifacts.clear();
                         j.owned_paths.clear();
                       },
                       nullptr},
        ValidationCase{"committed_and_clean",
                       [](auto& j) { terminal(j, TransactionStatus::Committed); }, nullptr},
        ValidationCase{"rollback_finalizing_partly_cleaned",
                       [](auto& j) {
                         j.status = TransactionStatus::RollbackFinalizing;
                         j.artifacts.clear();
                         j.owned_paths = {kStaging};
                       },
                       nullptr},
        ValidationCase{"installed_identity_is_not_compared",
                       [](auto& j) {
                         j.artifacts.at("halcyra-desktop").installed_identity =
                             DesktopInstallIdentity{"cdhash", "ff", "x", "y", "z"};
                       },
                       nullptr},
        ValidationCase{"rollback_all_done",
                       [](auto& j) {
                         j.status = TransactionStatus::RecoveryRequired;
                         j.agentd_attempted = j.service_attempted = true;
                         j.rollback = RollbackProgress{
                             {RollbackAction::Agentd, RollbackAction::Service}, 2, std::nullopt};
                       },
                       nullptr},
        ValidationCase{"reordered_plan_outside_running",
                       [](auto& j) {
                         j.status = TransactionStatus::RecoveryRequired;
                         std::swap(j.planned_actions[0], j.planned_actions[1]);
                       },
                       nullptr},
        // 1-4.
        ValidationCase{"schema_version", [](auto& j) { j.schema_version = 4; },
                       "unsupported journal schema_version 4"},
        ValidationCase{"uppercase_generation",
                       [](auto& j) {
                         for (char& c : j.transaction_generation)
                           c = static_cast<char>(std::toupper(c));
                       },
                       "journal transaction generation is not a canonical SHA256 identity"},
        ValidationCase{"short_generation", [](auto& j) { j.transaction_generation.pop_back(); },
                       "journal transaction generation is not a canonical SHA256 identity"},
        ValidationCase{"other_mode", [](auto& j) { j.mode = plan::PlanMode::Repair; },
                       "journal does not match mode, pinned manifest, target, or version"},
        ValidationCase{"other_manifest", [](auto& j) { j.manifest_sha256[0] = 'c'; },
                       "journal does not match mode, pinned manifest, target, or version"},
        ValidationCase{"other_target", [](auto& j) { j.installer_target = "x86_64-apple-darwin"; },
                       "journal does not match mode, pinned manifest, target, or version"},
        ValidationCase{"version_null_against_present", [](auto& j) { j.target_version.reset(); },
                       "journal does not match mode, pinned manifest, target, or version"},
        ValidationCase{"committed_with_residue",
                       [](auto& j) {
                         terminal(j, TransactionStatus::Committed);
                         j.cleanup_complete = false;
                       },
                       "committed journal still owns staging or backup residue"},
        // 5: launch receipt.
        ValidationCase{"launched_without_receipt",
                       [](auto& j) { j.phase = TransactionPhase::DesktopLaunched; },
                       "Desktop launch edge advanced without a durable exact causal receipt"},
        ValidationCase{"receipt_without_attempt",
                       [](auto& j) {
                         j.desktop_launch_receipt =
                             DesktopLaunchReceipt{test::kGeneration, 1, "1:2", "/x", "y"};
                       },
                       "Desktop launch receipt exists without an attempted launch"},
        ValidationCase{"receipt_of_other_generation",
                       [](auto& j) {
                         j.desktop_launch_attempted = true;
                         j.desktop_launch_receipt =
                             DesktopLaunchReceipt{std::string(64, 'f'), 1, "1:2", "/x", "y"};
                       },
                       "Desktop launch receipt belongs to a different transaction generation"},
        // 6: planned actions and attempted flags.
        ValidationCase{"no_planned_actions", [](auto& j) { j.planned_actions.clear(); },
                       "current journal schema has no durable original planned_actions"},
        ValidationCase{"unsupported_planned_action",
                       [](auto& j) { j.planned_actions.push_back(plan::StepAction::DownloadArtifact); },
                       "journal planned_actions contain a duplicate or unsupported mutation"},
        ValidationCase{"duplicate_planned_action",
                       [](auto& j) { j.planned_actions.push_back(plan::StepAction::InstallAgentd); },
                       "journal planned_actions contain a duplicate or unsupported mutation"},
        ValidationCase{"agentd_outside_plan",
                       [](auto& j) {
                         j.planned_actions = {plan::StepAction::InstallDesktop};
                         j.agentd_attempted = true;
                       },
                       "journal records an attempted agentd side effect outside its original plan"},
        ValidationCase{
            "service_outside_plan",
            [](auto& j) {
              j.planned_actions = {plan::StepAction::UpgradeAgentd};
              j.service_attempted = true;
            },
            "journal records an attempted service side effect outside its original plan"},
        ValidationCase{
            "desktop_outside_plan",
            [](auto& j) {
              j.planned_actions = {plan::StepAction::RetireLegacyService};
              j.desktop_attempted = true;
            },
            "journal records an attempted Desktop side effect outside its original plan"},
        ValidationCase{"record_outside_plan",
                       [](auto& j) {
                         j.planned_actions = {plan::StepAction::LaunchDesktop};
                         j.record_attempted = true;
                       },
                       "journal records an attempted installed-via record side effect outside its "
                       "original plan"},
        // 7: rollback progress.
        ValidationCase{"cursor_beyond_plan",
                       [](auto& j) {
                         j.rollback = RollbackProgress{
                             {RollbackAction::Agentd, RollbackAction::Service}, 3, std::nullopt};
                       },
                       "rollback cursor is beyond the durable action plan"},
        ValidationCase{"duplicate_rollback_actions",
                       [](auto& j) {
                         j.rollback = RollbackProgress{
                             {RollbackAction::Agentd, RollbackAction::Agentd}, 0, std::nullopt};
                       },
                       "rollback action plan contains duplicates"},
        ValidationCase{"in_progress_not_at_cursor",
                       [](auto& j) {
                         j.rollback =
                             RollbackProgress{{RollbackAction::Agentd, RollbackAction::Service},
                                              0,
                                              RollbackAction::Service};
                       },
                       "rollback in-progress action does not match the durable cursor"},
        ValidationCase{
            "in_progress_after_the_end",
            [](auto& j) {
              j.rollback = RollbackProgress{{RollbackAction::Agentd}, 1, RollbackAction::Agentd};
            },
            "rollback in-progress action does not match the durable cursor"},
        // 8: owned paths inside the directory.
        ValidationCase{"owned_path_in_sibling",
                       [](auto& j) { j.owned_paths.push_back("/tx/1.2.3-aarch64-apple-darwin-0"); },
                       "transaction-owned path /tx/1.2.3-aarch64-apple-darwin-0 escapes "
                       "/tx/1.2.3-aarch64-apple-darwin-0123456789abcdef"},
        ValidationCase{
            "owned_path_climbing_out",
            [](auto& j) { j.owned_paths.push_back(std::string(kTxDir) + "/staging/../../x"); },
            "transaction-owned path /tx/1.2.3-aarch64-apple-darwin-0123456789abcdef/"
            "staging/../../x escapes /tx/1.2.3-aarch64-apple-darwin-0123456789abcdef"},
        // 9: running plan order.
        ValidationCase{"running_plan_reordered",
                       [](auto& j) { std::swap(j.planned_actions[0], j.planned_actions[1]); },
                       "Running journal does not match the original ordered plan"},
        ValidationCase{"running_plan_shortened", [](auto& j) { j.planned_actions.pop_back(); },
                       "Running journal does not match the original ordered plan"},
        // 10: evidence against the plan.
        ValidationCase{"committed_with_artifacts",
                       [](auto& j) {
                         auto artifacts = j.artifacts;
                         terminal(j, TransactionStatus::Committed);
                         j.artifacts = artifacts;
                       },
                       "completed journal still carries transaction-owned evidence"},
        ValidationCase{"rolled_back_with_owned_path",
                       [](auto& j) {
                         terminal(j, TransactionStatus::RolledBack);
                         j.owned_paths = {kStaging};
                       },
                       "completed journal still carries transaction-owned evidence"},
        ValidationCase{"rollback_finalizing_other_digest",
                       [](auto& j) {
                         j.status = TransactionStatus::RollbackFinalizing;
                         j.artifacts.at("agentd").sha256 = std::string(64, 'e');
                       },
                       "rollback-finalizing artifacts do not match the exact signed manifest"},
        ValidationCase{"rollback_finalizing_foreign_path",
                       [](auto& j) {
                         j.status = TransactionStatus::RollbackFinalizing;
                         j.owned_paths.push_back(std::string(kTxDir) + "/backup/agentd.previous");
                       },
                       "rollback-finalizing cleanup contains an unexpected owned path"},
        ValidationCase{"running_other_url", [](auto& j) { j.artifacts.at("agentd").url += "?v=2"; },
                       "journal artifacts do not exactly match the pinned signed plan"},
        ValidationCase{"running_not_executable",
                       [](auto& j) { j.artifacts.at("agentd").executable = false; },
                       "journal artifacts do not exactly match the pinned signed plan"},
        ValidationCase{"finalizing_missing_artifact",
                       [](auto& j) {
                         j.status = TransactionStatus::Finalizing;
                         j.artifacts.erase("halcyra-desktop");
                       },
                       "journal artifacts do not exactly match the pinned signed plan"},
        ValidationCase{"artifact_under_other_key",
                       [](auto& j) {
                         auto a = j.artifacts.extract("agentd");
                         a.key() = "agentd2";
                         j.artifacts.insert(std::move(a));
                       },
                       "journal artifacts do not exactly match the pinned signed plan"},
        ValidationCase{"running_missing_owned_path", [](auto& j) { j.owned_paths.pop_back(); },
                       "journal owned_paths do not exactly match transaction-derived paths"},
        ValidationCase{"recovery_extra_owned_path",
                       [](auto& j) {
                         j.status = TransactionStatus::RecoveryRequired;
                         j.owned_paths.push_back(std::string(kTxDir) + "/backup/x");
                       },
                       "journal owned_paths do not exactly match transaction-derived paths"},
        ValidationCase{"phase_without_evidence",
                       [](auto& j) {
                         j.artifacts.clear();
                         j.owned_paths.clear();
                       },
                       "journal artifacts do not exactly match the pinned signed plan"}),
    [](const auto& p) { return std::string(p.param.name); });

// A stored journal may name a mode or an action this installer does not know: it still reads, is
// refused by validation with the documented text, and is never written back with a guessed name.
TEST(JournalValidation, UnknownStoredNamesGiveTheDocumentedErrors) {
  struct Case {
    const char* key;
    nlohmann::json value;
    const char* message;
  };
  const Case cases[] = {
      {"mode", "reinstall", "journal does not match mode, pinned manifest, target, or version"},
      {"planned_actions",
       {"install_agentd", "install_service", "install_desktop", "write_installed_via_manifest", "launch_rocket"},
       "journal planned_actions contain a duplicate or unsupported mutation"},
  };
  for (const Case& c : cases) {
    nlohmann::json stored = nlohmann::json::parse(*serialize_journal(test::running_journal()));
    stored[c.key] = c.value;
    auto journal = parse_journal(stored.dump(2));
    ASSERT_TRUE(journal) << c.key << ": " << journal.error().message();
    auto result = validate_journal(*journal, test::install_plan(), test::kDigest, kTxDir,
                                   test::expected_artifacts());
    ASSERT_FALSE(result) << c.key;
    EXPECT_EQ(result.error().message(),
              std::string("installer transaction invariant failed: ") + c.message);
    auto written = serialize_journal(*journal);
    ASSERT_FALSE(written) << c.key;
    EXPECT_EQ(written.error().kind(), errors::ErrorKind::TransactionInvariant);
  }
}

TEST(PathWithin, ComponentWise) {
  EXPECT_TRUE(base::path_within("/tx/a", "/tx/a"));
  EXPECT_TRUE(base::path_within("/tx/a/", "/tx/a"));
  EXPECT_TRUE(base::path_within("/tx//a/./b", "/tx/a"));
  EXPECT_FALSE(base::path_within("/tx/ab", "/tx/a"));
  EXPECT_FALSE(base::path_within("/tx", "/tx/a"));
  EXPECT_FALSE(base::path_within("tx/a/b", "/tx/a"));
  EXPECT_FALSE(base::path_within("/tx/a/b/../..", "/tx/a"));
}

}  // namespace
}  // namespace halcyra::transaction
