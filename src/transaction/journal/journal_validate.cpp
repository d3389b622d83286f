/*
 * Compares a loaded journal with the plan, manifest digest and artifacts the caller supplies, and
 * stops at the first mismatch. validate_journal settles identity first (schema, generation, mode,
 * target, version), then the journal's inner consistency, and last the evidence, whose rules
 * depend on the status. The checks read the journal without changing it, and share no state. The
 * expected paths are derived again from the transaction directory and the artifacts, so what the
 * journal claims is measured against values it did not supply.
 */
#include "transaction/journal/journal_validate.hpp"

#include <algorithm>
#include <set>

#include "base/path.hpp"
#include "errors/invariant.hpp"

namespace halcyra::transaction {
namespace {

using plan::StepAction;

bool any_planned(const std::vector<PlannedAction>& planned, std::initializer_list<StepAction> actions) {
  return std::any_of(actions.begin(), actions.end(), [&](StepAction a) {
    return std::find(planned.begin(), planned.end(), a) != planned.end();
  });
}

// The size test must come first, because std::equal is given no end for the expected map and would
// run past it if that map were shorter. The pairs are compared in iteration order.
bool same_artifacts(const ArtifactMap& actual, const ArtifactMap& expected) {
  return actual.size() == expected.size() &&
         std::equal(actual.begin(), actual.end(), expected.begin(),
                    [](const auto& a, const auto& b) {
                      return a.first == b.first && same_signed_artifact(a.second, b.second);
                    });
}

// A receipt may exist before the phase reaches DesktopLaunched, but the phase may not be there
// without one. A receipt also needs the attempted flag and this transaction's own generation, so
// one left by another run is refused.
Result<> check_receipt(const TransactionJournal& j) {
  if (!j.desktop_launch_receipt) {
    if (j.phase == TransactionPhase::DesktopLaunched)
      return invariant("Desktop launch edge advanced without a durable exact causal receipt");
    return {};
  }
  if (!j.desktop_launch_attempted)
    return invariant("Desktop launch receipt exists without an attempted launch");
  if (j.desktop_launch_receipt->transaction_generation != j.transaction_generation)
    return invariant("Desktop launch receipt belongs to a different transaction generation");
  return {};
}

Result<> check_rollback(const TransactionJournal& j) {
  if (!j.rollback) return {};
  const RollbackProgress& r = *j.rollback;
  // The cursor may equal the size, which means that the plan is used up: with three actions, 3
  // passes and 4 is refused.
  if (r.next > r.actions.size())
    return invariant("rollback cursor is beyond the durable action plan");
  std::set<RollbackAction> seen(r.actions.begin(), r.actions.end());
  if (seen.size() != r.actions.size()) return invariant("rollback action plan contains duplicates");
  // The action in progress must be the one under the cursor. With two actions and next at 1 it
  // must be the second; with next at 2 none may be in progress. The bound is tested first, so the
  // index is never out of range.
  if (r.in_progress && (r.next >= r.actions.size() || r.actions[r.next] != *r.in_progress))
    return invariant("rollback in-progress action does not match the durable cursor");
  return {};
}

Result<> check_evidence(const TransactionJournal& j, std::string_view transaction_dir,
                        const ArtifactMap& expected) {
  const std::vector<std::string> owned = expected_owned_paths(transaction_dir, expected, j.mode);
  const std::set<std::string> expected_owned(owned.begin(), owned.end());
  switch (j.status) {
    case TransactionStatus::Committed:
    case TransactionStatus::RolledBack:
      if (!j.artifacts.empty() || !j.owned_paths.empty())
        return invariant("completed journal still carries transaction-owned evidence");
      return {};
    // Cleanup may have been cut short here, so less evidence than expected is accepted: artifacts
    // are either empty or a full match, and owned_paths may be any subset of the expected paths,
    // including none.
    case TransactionStatus::RollbackFinalizing:
      if (!j.artifacts.empty() && !same_artifacts(j.artifacts, expected))
        return invariant("rollback-finalizing artifacts do not match the exact signed manifest");
      for (const std::string& path : j.owned_paths) {
        if (!expected_owned.contains(path))
          return invariant("rollback-finalizing cleanup contains an unexpected owned path");
      }
      return {};
    case TransactionStatus::Running:
    case TransactionStatus::Finalizing:
    case TransactionStatus::RecoveryRequired:
      // A journal without a phase may have no evidence recorded yet. Once a phase, an artifact or
      // an owned path is present, both lists must match in full.
      if (!j.phase && j.artifacts.empty() && j.owned_paths.empty()) return {};
      if (!same_artifacts(j.artifacts, expected))
        return invariant("journal artifacts do not exactly match the pinned signed plan");
      // Compared as sets, so the order of the stored paths and repeats among them do not matter.
      if (std::set<std::string>(j.owned_paths.begin(), j.owned_paths.end()) != expected_owned)
        return invariant("journal owned_paths do not exactly match transaction-derived paths");
      return {};
  }
  return {};
}

}  // namespace

bool is_canonical_sha256_hex(std::string_view text) {
  // Uppercase digits are refused, which leaves each digest a single spelling.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::vector<std::string> expected_owned_paths(std::string_view transaction_dir,
                                              const ArtifactMap& expected_artifacts,
                                              JournalMode mode) {
  if (mode == plan::PlanMode::Repair) return {base::join_path(transaction_dir, "backup")};
  std::vector<std::string> out{base::join_path(transaction_dir, "staging"),
                               base::join_path(transaction_dir, "backup")};
  // Each artifact adds two paths to the two directories, so three artifacts give eight entries.
  for (const auto& [component, artifact] : expected_artifacts) {
    out.push_back(artifact.downloaded_path);
    out.push_back(artifact.verified_path);
  }
  return out;
}

Result<> check_planned_actions(const TransactionJournal& j) {
  const auto& planned = j.planned_actions;
  if (planned.empty())
    return invariant("current journal schema has no durable original planned_actions");
  std::set<StepAction> seen;
  for (const PlannedAction& action : planned) {
    // The order of these tests matters: the first keeps an unknown action from being dereferenced,
    // and the insert comes last, where a false result means that the action was already seen.
    if (!action || !plan::is_mutating(*action) || !seen.insert(*action).second)
      return invariant("journal planned_actions contain a duplicate or unsupported mutation");
  }
  // Ties each attempted flag to the actions that account for it; one of them in the plan is
  // enough. An agentd attempt, for example, is accepted with either InstallAgentd or UpgradeAgentd
  // planned. A flag that is not set asks nothing of the plan.
  struct FlagRule {
    bool attempted;
    std::initializer_list<StepAction> actions;
    std::string_view label;
  };
  const FlagRule rules[] = {
      {j.agentd_attempted, {StepAction::InstallAgentd, StepAction::UpgradeAgentd}, "agentd"},
      {j.service_attempted,
       {StepAction::InstallService, StepAction::RestartService, StepAction::RepairService,
        StepAction::RetireLegacyService},
       "service"},
      {j.desktop_attempted, {StepAction::InstallDesktop}, "Desktop"},
      {j.record_attempted, {StepAction::WriteInstalledViaManifest}, "installed-via record"},
  };
  for (const FlagRule& rule : rules) {
    if (rule.attempted && !any_planned(planned, rule.actions))
      return invariant("journal records an attempted " + std::string(rule.label) +
                       " side effect outside its original plan");
  }
  return {};
}

Result<> check_owned_paths_within(const TransactionJournal& j, std::string_view transaction_dir) {
  for (const std::string& path : j.owned_paths) {
    if (!base::path_within(path, transaction_dir))
      return invariant("transaction-owned path " + path + " escapes " +
                       std::string(transaction_dir));
  }
  return {};
}

Result<> validate_journal(const TransactionJournal& j, const JournalPlan& plan,
                          std::string_view manifest_sha256, std::string_view transaction_dir,
                          const ArtifactMap& expected_artifacts) {
  if (j.schema_version != kJournalSchemaVersion)
    return invariant("unsupported journal schema_version " + std::to_string(j.schema_version));
  if (!is_canonical_sha256_hex(j.transaction_generation))
    return invariant("journal transaction generation is not a canonical SHA256 identity");
  if (j.mode != plan.mode || j.manifest_sha256 != manifest_sha256 ||
      j.installer_target != plan.installer_target || j.target_version != plan.target_version)
    return invariant("journal does not match mode, pinned manifest, target, or version");
  if (j.status == TransactionStatus::Committed && !j.cleanup_complete)
    return invariant("committed journal still owns staging or backup residue");
  TRY(check_receipt(j));
  TRY(check_planned_actions(j));
  TRY(check_rollback(j));
  TRY(check_owned_paths_within(j, transaction_dir));
  // A Running journal must list the same actions in the same order, so a plan of two actions
  // stored in reverse is refused. Journals in other statuses are held only to
  // check_planned_actions.
  if (j.status == TransactionStatus::Running && j.planned_actions != plan.mutating_actions)
    return invariant("Running journal does not match the original ordered plan");
  return check_evidence(j, transaction_dir, expected_artifacts);
}

}  // namespace halcyra::transaction
