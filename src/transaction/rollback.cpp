/*
 * Turns the attempted flags of a transaction journal into an ordered list of undo actions and
 * carries them out one by one through the platform. run_rollback drives the work: it opens the
 * backup directory, fixes the list in the journal, and sends each action to run_action, which
 * calls the platform directly or through a helper here. The journal is the state they share, and
 * it is persisted around each action so that a later call can continue from the stored cursor.
 * check_launch_generation also serves callers outside the rollback.
 */
#include "transaction/rollback.hpp"

#include <filesystem>

#include "errors/invariant.hpp"
#include "transaction/journal/journal.hpp"
#include "transaction/transaction_root.hpp"

namespace halcyra::transaction {
namespace {

// Puts a managed file back from its backup leaf, or removes it when there was none before.
Result<> restore_managed(InstallPlatform& platform, const PrivateDir& backup, bool had_previous,
                         std::string_view leaf, std::string_view path, bool executable) {
  // The journal's flag alone decides. After a first install agentd_had_previous is false, so the
  // path is removed and the backup directory is not consulted.
  if (!had_previous) return platform.managed_remove(path);
  return platform.managed_restore(backup, leaf, path, executable);
}

// An identity that names the receipt's process: what the generation check compares against.
DesktopInstallIdentity identity_of_receipt(const DesktopLaunchReceipt& r) {
  // The receipt stores a full path while the identity carries only the file name: "/a/b/App"
  // becomes "App". Fields not set here keep their defaults.
  DesktopInstallIdentity id;
  id.executable = std::filesystem::path(r.executable_path).filename().string();
  id.bundle_identifier = r.bundle_identifier;
  return id;
}

// Works in two phases. Without a stored receipt the platform is probed for what the launch left
// behind, and a started process becomes the stored receipt. Then any receipt is checked against
// the running process before the platform undoes the launch. A resumed run that already has a
// receipt skips the probe.
Result<> rollback_launch(const plan::Plan& plan, InstallPlatform& platform, const PrivateDir& transaction_dir,
                         const PrivateDir& backup, TransactionJournal& journal) {
  const std::string& generation = journal.transaction_generation;
  if (!journal.desktop_launch_receipt) {
    const DesktopInstallIdentity identity = TRY(platform.desktop_identity(plan));
    const LaunchRecoveryOutcome outcome =
        TRY(platform.desktop_launch_recovery_probe(plan, identity, backup, generation));
    // A prepared job has no process yet and so no receipt: only its generation is compared, and
    // the platform rollback below is called with an empty receipt.
    if (const auto* prepared = std::get_if<LaunchRecoveryOutcome::PreparedJob>(&outcome.value)) {
      if (prepared->transaction_generation != generation) {
        return invariant("prepared Desktop launch rollback authority belongs to a different transaction generation");
      }
    } else if (const auto* started = std::get_if<LaunchRecoveryOutcome::Started>(&outcome.value)) {
      // Checked before it is stored: a persisted receipt of another generation would make the
      // journal itself invalid for every later run, long after the stray receipt is gone.
      if (started->receipt.transaction_generation != generation) {
        return invariant("Desktop launch rollback receipt belongs to a different transaction generation");
      }
      // Stored before the launch is undone, so a run cut after this write finds the receipt in the
      // journal and does not depend on probing again.
      journal.desktop_launch_receipt = started->receipt;
      TRY(persist_journal(transaction_dir, journal));
    } else if (const auto* undecided = std::get_if<LaunchRecoveryOutcome::Undecided>(&outcome.value)) {
      return invariant(
          "Desktop launch rollback has no exact durable generation, job, bundle, pid, and start authority; "
          "recovery evidence must be preserved: " +
          undecided->message);
    }
  }
  if (const auto& receipt = journal.desktop_launch_receipt) {
    // This also covers a receipt loaded from the journal, which never went through the probe's own
    // check above.
    if (receipt->transaction_generation != generation) {
      return invariant("Desktop launch rollback receipt belongs to a different transaction generation");
    }
    // A process that is gone counts as success here, but one that is indeterminate or differs from
    // the receipt stops the rollback before the platform touches the launch.
    TRY(check_launch_generation(platform, plan, identity_of_receipt(*receipt), *receipt, ProcessGone::AlreadyStopped));
  }
  return platform.desktop_launch_rollback(plan, journal.desktop_launch_receipt, backup, generation);
}

// Every case returns, so only a value outside the enum reaches the invariant at the end.
// run_rollback calls this both for the next action and to replay finished file restores.
Result<> run_action(RollbackAction action, const plan::Plan& plan, InstallPlatform& platform,
                    const PrivateDir& transaction_dir, const PrivateDir& backup, TransactionJournal& journal) {
  const plan::ManagedPaths& paths = plan.managed_paths;
  switch (action) {
    case RollbackAction::DesktopLaunch:
      return rollback_launch(plan, platform, transaction_dir, backup, journal);
    case RollbackAction::Desktop:
      return platform.desktop_rollback(plan, backup);
    case RollbackAction::Agentd:
      return restore_managed(platform, backup, journal.agentd_had_previous, "agentd.previous", paths.agentd_bin, true);
    case RollbackAction::Service:
      return platform.service_rollback(plan, paths.agentd_bin, backup);
    case RollbackAction::InstalledVia:
      return restore_managed(platform, backup, journal.installed_via_had_previous, "installed-via.previous",
                             paths.installed_via_manifest, false);
    case RollbackAction::AgentdPointer:
      return restore_managed(platform, backup, journal.pointer_had_previous, "agentd-pointer.previous",
                             paths.agentd_path_pointer, false);
    case RollbackAction::FinalizePlatform:
      return platform.finalize_platform(plan);
  }
  return invariant("unknown rollback action");
}

}  // namespace

// The result must depend on the flags alone, because run_rollback compares it with the stored
// list. With only desktop_attempted and record_attempted set it gives Desktop, InstalledVia,
// AgentdPointer, FinalizePlatform. The last one is unconditional, so the list is never empty.
std::vector<RollbackAction> compute_rollback_plan(const TransactionJournal& j) {
  std::vector<RollbackAction> actions;
  if (j.desktop_launch_attempted) actions.push_back(RollbackAction::DesktopLaunch);
  if (j.desktop_attempted) actions.push_back(RollbackAction::Desktop);
  if (j.agentd_attempted) actions.push_back(RollbackAction::Agentd);
  if (j.service_attempted) actions.push_back(RollbackAction::Service);
  if (j.record_attempted) {
    actions.push_back(RollbackAction::InstalledVia);
    actions.push_back(RollbackAction::AgentdPointer);
  }
  actions.push_back(RollbackAction::FinalizePlatform);
  return actions;
}

Result<> check_launch_generation(InstallPlatform& platform, const plan::Plan& plan,
                                 const DesktopInstallIdentity& identity, const DesktopLaunchReceipt& receipt,
                                 ProcessGone gone) {
  const DesktopGenerationProbe probe = TRY(platform.desktop_launch_generation_check(plan, identity, receipt));
  if (std::holds_alternative<DesktopGenerationProbe::NotRunning>(probe.value)) {
    // Only the absent case depends on the caller's choice; an indeterminate probe fails for both.
    if (gone == ProcessGone::AlreadyStopped) return {};
    return invariant("Desktop launch generation is absent; exact recovery handoff is required");
  }
  if (const auto* unknown = std::get_if<DesktopGenerationProbe::Indeterminate>(&probe.value)) {
    return invariant("Desktop launch generation is indeterminate; exact recovery handoff is required: " +
                     unknown->message);
  }
  const DesktopLaunchReceipt& seen = std::get<DesktopGenerationProbe::Exact>(probe.value).receipt;
  // The pid alone proves nothing, since the system reuses pids. The start identity, generation,
  // path and bundle must agree as well.
  if (seen.pid != receipt.pid || seen.transaction_generation != receipt.transaction_generation ||
      seen.start_identity != receipt.start_identity || seen.executable_path != receipt.executable_path ||
      seen.bundle_identifier != receipt.bundle_identifier) {
    return invariant("recorded Desktop pid now belongs to a different process generation");
  }
  return {};
}

Result<> run_rollback(const plan::Plan& plan, InstallPlatform& platform, const PrivateDir& transaction_dir,
                      TransactionJournal& journal) {
  TRY(platform.transition_deadline());
  const PrivateDir backup = TRY(open_private_subdir(transaction_dir, kBackupLeaf));
  std::vector<RollbackAction> actions = compute_rollback_plan(journal);
  if (!journal.rollback) {
    // The list, a cursor of 0 and the status are persisted before the first action, so a crash
    // during that action leaves a journal that already asks for recovery.
    journal.rollback = RollbackProgress{std::move(actions), 0, std::nullopt};
    journal.status = TransactionStatus::RecoveryRequired;
    journal.cleanup_complete = false;
    TRY(persist_journal(transaction_dir, journal));
  } else if (journal.rollback->actions != actions) {
    // The cursor is an index into the stored list. If the flags now gave another list, the same
    // index could name a different action, so nothing is run.
    return invariant("durable rollback action plan does not match attempted host mutations");
  }
  // A resumed rollback first puts back again the home's files it had already restored: their user
  // may have changed them since (the agentd grown to terabytes, say), and a later step trusts them
  // (the restored agent's health check hashes the agentd). Each restore writes the saved bytes
  // whatever is at the name, so repeating one is safe; without it such a change would fail every
  // later recovery at the same step.
  for (std::size_t i = 0; i < journal.rollback->next && i < journal.rollback->actions.size(); ++i) {
    // With Desktop, Agentd, Service, FinalizePlatform and a cursor of 3, only Agentd is replayed.
    // The cursor and in_progress stay as they are, so this loop itself persists nothing.
    const RollbackAction done = journal.rollback->actions[i];
    if (done == RollbackAction::Agentd || done == RollbackAction::InstalledVia || done == RollbackAction::AgentdPointer) {
      TRY(run_action(done, plan, platform, transaction_dir, backup, journal));
    }
  }
  while (journal.rollback->next < journal.rollback->actions.size()) {
    const RollbackAction action = journal.rollback->actions[journal.rollback->next];
    // On a resume in_progress may already name this action, and then the first write is skipped.
    if (journal.rollback->in_progress != action) {
      journal.rollback->in_progress = action;
      TRY(persist_journal(transaction_dir, journal));
    }
    TRY(run_action(action, plan, platform, transaction_dir, backup, journal));
    // The cursor moves only after the action succeeded. A run cut before the next write leaves the
    // old cursor on disk, and the action is repeated.
    journal.rollback->next += 1;
    journal.rollback->in_progress.reset();
    TRY(persist_journal(transaction_dir, journal));
  }
  // No terminal status is set here; reaching the end means only that the cursor has passed the
  // last action.
  return {};
}

}  // namespace halcyra::transaction
