#include "transaction/recovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/sha256.hpp"
#include "errors/invariant.hpp"
#include "manifest/signature.hpp"
#include "os/fs/list_dir.hpp"
#include "transaction/journal/journal.hpp"
#include "transaction/journal/journal_transitions.hpp"
#include "transaction/journal/journal_validate.hpp"
#include "transaction/rollback.hpp"
#include "transaction/signed_artifacts.hpp"
#include "transaction/transaction_root.hpp"

namespace halcyra::transaction {
namespace {

using plan::PlanMode;
using plan::StepAction;

bool planned(const TransactionJournal& j, StepAction action) {
  return std::find(j.planned_actions.begin(), j.planned_actions.end(), action) != j.planned_actions.end();
}

// The journal belongs to this signed manifest: its target, version and every artifact it claims are
// the ones the manifest gives. Returns the artifacts its planned actions imply.
Result<ArtifactMap> check_against_manifest(const TransactionJournal& j, const manifest::Manifest& m,
                                           std::string_view dir_path) {
  TRY(check_planned_actions(j));
  // A repair of the same package is recovered the same way; it never carries artifacts.
  if (j.mode != PlanMode::Install && j.mode != PlanMode::Repair) {
    return invariant("macOS exact-manifest recovery accepts only install journals");
  }
  if (j.mode == PlanMode::Repair && !j.artifacts.empty()) {
    return invariant("recovery journal artifact " + j.artifacts.begin()->first +
                     " does not match the exact signed manifest");
  }
  const auto [channel, entry] = TRY(integrated_entry(m, j.installer_target, "signed manifest has no recovery target "));
  if (j.target_version != channel->version) {
    return invariant("recovery journal version does not match the exact signed manifest");
  }
  for (const auto& [key, artifact] : j.artifacts) {
    if (artifact.component != "agentd" && artifact.component != "halcyra-desktop") {
      return invariant("recovery journal contains unsupported component " + artifact.component);
    }
    const auto signed_one = TRY(signed_artifact(m, *entry, artifact.component, dir_path));
    if (key != artifact.component || !signed_one || !same_signed_artifact(*signed_one, artifact)) {
      return invariant("recovery journal artifact " + artifact.component +
                       " does not match the exact signed manifest");
    }
  }
  ArtifactMap expected;
  const auto add = [&](std::string_view component) -> Result<> {
    if (auto a = TRY(signed_artifact(m, *entry, component, dir_path))) expected.emplace(a->component, std::move(*a));
    return {};
  };
  if (j.mode == PlanMode::Repair) return expected;
  if (planned(j, StepAction::InstallAgentd) || planned(j, StepAction::UpgradeAgentd)) TRY(add("agentd"));
  if (planned(j, StepAction::InstallDesktop)) TRY(add("halcyra-desktop"));
  return expected;
}

// The journal is durable before the host's first change, so a transaction directory without one
// changed nothing. When it holds only its lock and temporaries of that first journal write (a run
// cut between creating the directory and journaling), there is nothing to finish or undo. Anything
// else stays for the operator, as the missing journal cannot vouch for it.
Result<bool> holds_only_an_unjournaled_start(const PrivateDir& dir) {
  auto names = os::fs::list_dir_at(dir.fd.get());
  if (!names) return std::unexpected(InstallerError::io(dir.path, names.error()));
  for (const std::string& name : *names) {
    if (name != kTransactionLockLeaf && !name.starts_with(kJournalTempPrefix)) return false;
  }
  return true;
}

}  // namespace

Result<TransactionDirIdentity> recover_exact_manifest(const plan::Plan& plan, std::string_view manifest_bytes,
                                                      InstallPlatform& platform,
                                                      std::string_view transaction_dir_path) {
  TRY(manifest::verify_manifest_signature(manifest_bytes, manifest::pinned_release_key()));
  const manifest::Manifest m = TRY(manifest::parse_manifest(manifest_bytes));
  TRY(platform.recovery_preflight(plan));

  const PrivateDir dir = TRY(open_existing_transaction_directory(transaction_dir_path));
  struct stat st {};
  if (::fstat(dir.fd.get(), &st) != 0) return std::unexpected(InstallerError::io(dir.path, errno));
  const TransactionDirIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (!TRY(journal_exists(dir))) {
    const TransactionLock lock = TRY(acquire_transaction_lock(dir));
    if (TRY(holds_only_an_unjournaled_start(dir))) return identity;  // the caller deletes the directory
  }
  TransactionJournal j = TRY(load_journal(dir));
  const TransactionLock lock = TRY(acquire_transaction_lock(dir));

  const ArtifactMap expected = TRY(check_against_manifest(j, m, transaction_dir_path));
  const JournalPlan jplan{j.mode, j.installer_target, j.target_version, j.planned_actions};
  TRY(validate_resumable_journal(j, jplan, base::sha256_hex(manifest_bytes), transaction_dir_path, expected));

  switch (j.status) {
    case TransactionStatus::Committed:
    case TransactionStatus::RolledBack:
      if (!j.cleanup_complete || !j.artifacts.empty() || !j.owned_paths.empty()) {
        return invariant("terminal exact-manifest journal still owns recovery evidence");
      }
      return identity;
    case TransactionStatus::Finalizing:
      TRY(finish_terminal(dir, j, TransactionStatus::Committed));
      return identity;
    case TransactionStatus::Running:
      TRY(require_recovery(dir, j, "interrupted exact-manifest transaction requires rollback"));
      [[fallthrough]];
    case TransactionStatus::RecoveryRequired:
      TRY(reconcile_recovery_required(plan, platform, dir, j, CleanupFailure::recorded));
      return identity;
    case TransactionStatus::RollbackFinalizing:
      TRY(finish_rollback(dir, j, CleanupFailure::recorded));
      return identity;
  }
  return invariant("unknown transaction status");
}

}  // namespace halcyra::transaction
