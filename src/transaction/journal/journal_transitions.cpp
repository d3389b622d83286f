/*
 * Each function here changes the journal in memory and then persists it, so a failed write returns
 * an error while the object already holds the new values. A rollback runs through
 * reconcile_recovery_required: run_rollback does the work, enter_rollback_finalizing records that
 * it ended, and finish_rollback deletes the evidence and writes the terminal status. A commit
 * reaches the same last step through finish_terminal.
 */
#include "transaction/journal/journal_transitions.hpp"

#include "transaction/executor.hpp"
#include "transaction/journal/journal.hpp"
#include "transaction/rollback.hpp"

namespace halcyra::transaction {

using os::fs::PrivateDir;

Result<bool> mark_attempted(const PrivateDir& dir, TransactionJournal& journal, bool TransactionJournal::*attempted) {
  // A flag that is already set returns before any write, so a repeated attempt costs no persist.
  if (journal.*attempted) return false;
  journal.*attempted = true;
  TRY(persist_journal(dir, journal));
  return true;
}

Result<> require_recovery(const PrivateDir& dir, TransactionJournal& journal, std::string last_error) {
  journal.last_error = std::move(last_error);
  journal.status = TransactionStatus::RecoveryRequired;
  journal.cleanup_complete = false;
  return persist_journal(dir, journal);
}

Result<> enter_rollback_finalizing(const PrivateDir& dir, TransactionJournal& journal) {
  journal.status = TransactionStatus::RollbackFinalizing;
  journal.cleanup_complete = false;
  return persist_journal(dir, journal);
}

namespace {
Result<> write_terminal(const PrivateDir& dir, TransactionJournal& journal, TransactionStatus terminal) {
  journal.status = terminal;
  journal.cleanup_complete = true;
  // A rolled-back journal keeps its last_error, so the reason for the rollback stays readable.
  if (terminal == TransactionStatus::Committed) journal.last_error.reset();
  return persist_journal(dir, journal);
}
}  // namespace

Result<> finish_terminal(const PrivateDir& dir, TransactionJournal& journal, TransactionStatus terminal) {
  // Deletion must come first: the terminal write sets cleanup_complete, which would be untrue
  // while evidence remained.
  TRY(delete_evidence(dir, journal));
  return write_terminal(dir, journal, terminal);
}

Result<> finish_rollback(const PrivateDir& dir, TransactionJournal& journal, CleanupFailure policy) {
  if (policy == CleanupFailure::returned) return finish_terminal(dir, journal, TransactionStatus::RolledBack);
  if (auto cleaned = delete_evidence(dir, journal); !cleaned) {
    // The status is left as it was, so a journal in RollbackFinalizing is still there for a later
    // run to retry the deletion.
    journal.last_error = cleaned.error().message();
    TRY(persist_journal(dir, journal));
    return std::unexpected(InstallerError::transaction_failed(
        "rollback_cleanup",
        "rollback is durably complete but resumable cleanup still requires recovery: " + cleaned.error().message()));
  }
  return write_terminal(dir, journal, TransactionStatus::RolledBack);
}

Result<> reconcile_recovery_required(const plan::Plan& plan, InstallPlatform& platform, const PrivateDir& dir,
                                     TransactionJournal& journal, CleanupFailure policy) {
  if (auto rolled = run_rollback(plan, platform, dir, journal); !rolled) {
    const InstallerError& e = rolled.error();
    journal.last_error = e.message();
    // If this write fails, its error is returned in place of the rollback's own.
    TRY(persist_journal(dir, journal));
    if (e.kind() == errors::ErrorKind::RestoredButUnhealthy) return std::unexpected(e);
    return std::unexpected(InstallerError::transaction_failed(
        "rollback_recovery", "recovery is still required; preserved transaction evidence: " + e.message()));
  }
  TRY(enter_rollback_finalizing(dir, journal));
  return finish_rollback(dir, journal, policy);
}

}  // namespace halcyra::transaction
