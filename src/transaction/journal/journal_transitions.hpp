// The status transitions of a transaction's journal, written once for the executor and for
// recovery. Each writes the journal durably before it returns, so the status on disk always names
// the work that remains: a run killed anywhere resumes from it.
#pragma once

#include <string>

#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"
#include "plan/plan.hpp"
#include "transaction/install_platform.hpp"
#include "transaction/journal/journal_records.hpp"

namespace halcyra::transaction {

// Records that a mutating step is about to touch the host, before it does: a kill after the first
// change must leave a journal that makes the rollback undo it. True when this call set the flag
// (the step's first attempt), false when an earlier attempt already had.
Result<bool> mark_attempted(const os::fs::PrivateDir& dir, TransactionJournal& journal,
                            bool TransactionJournal::*attempted);

// running → recovery_required, with the failure's text in last_error.
Result<> require_recovery(const os::fs::PrivateDir& dir, TransactionJournal& journal,
                          std::string last_error);

// recovery_required → rollback_finalizing: the rollback plan ran to its end.
Result<> enter_rollback_finalizing(const os::fs::PrivateDir& dir, TransactionJournal& journal);

// finalizing → committed (last_error cleared) or rollback_finalizing → rolled_back: the evidence is
// deleted, then the terminal status with cleanup_complete is persisted.
Result<> finish_terminal(const os::fs::PrivateDir& dir, TransactionJournal& journal,
                         TransactionStatus terminal);

// What a failed evidence deletion after a completed rollback becomes. A run that meets the journal
// while setting up returns the deletion's error as it is; recovery records it in last_error and
// reports "rollback_cleanup", since recovery is the last resort a caller is pointed to.
enum class CleanupFailure : unsigned char { returned, recorded };

// rollback_finalizing → rolled_back under that policy.
Result<> finish_rollback(const os::fs::PrivateDir& dir, TransactionJournal& journal, CleanupFailure policy);

// recovery_required → rollback_finalizing → rolled_back: the rollback plan is run, then the
// evidence deleted. A failed rollback is recorded in last_error and returned as "rollback_recovery"
// (a RestoredButUnhealthy error unchanged); the journal stays recovery_required.
Result<> reconcile_recovery_required(const plan::Plan& plan, InstallPlatform& platform,
                                     const os::fs::PrivateDir& dir, TransactionJournal& journal,
                                     CleanupFailure policy);

}  // namespace halcyra::transaction
