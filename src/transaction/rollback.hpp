// Undoing a transaction's host mutations from its journal alone. The action list is derived from
// the attempted flags, stored once in the journal, and walked with a durable cursor: an interrupted
// rollback is resumed by a later run at the action that was under way, and every action is safe to
// repeat.
#pragma once

#include <cstdint>
#include <vector>

#include "errors/installer_error.hpp"
#include "plan/plan.hpp"
#include "transaction/install_platform.hpp"
#include "transaction/journal/journal_records.hpp"

namespace halcyra::transaction {

// The actions, in their fixed order, for the mutations the journal says were attempted.
std::vector<RollbackAction> compute_rollback_plan(const TransactionJournal& journal);

// Runs the rollback plan to its end, persisting before and after every action. Fails with the
// first failing action's (or persist's) error, leaving the cursor on that action.
Result<> run_rollback(const plan::Plan& plan, InstallPlatform& platform, const PrivateDir& transaction_dir,
                      TransactionJournal& journal);

// What the forward launch and the launch rollback make of a receipt's process that is gone: the
// forward step cannot prove its launch and fails; the rollback knows the launch is already stopped
// (its own earlier attempt, a reboot or the user quitting did it) and goes on to remove the job.
enum class ProcessGone : std::uint8_t { Fails, AlreadyStopped };

// Judges a launch receipt against what the platform observes now; shared with the forward launch.
Result<> check_launch_generation(InstallPlatform& platform, const plan::Plan& plan,
                                 const DesktopInstallIdentity& identity, const DesktopLaunchReceipt& receipt,
                                 ProcessGone gone = ProcessGone::Fails);

}  // namespace halcyra::transaction
