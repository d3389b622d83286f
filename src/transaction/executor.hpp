// The install transaction: gates a plan must pass before anything is touched, the transaction
// directory with its lock and journal, the forward steps of an install or a repair with a durable
// journal write before and after every host mutation, the commit, and the hand-over to rollback
// when anything fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "download/http_client.hpp"
#include "download/retry.hpp"
#include "errors/installer_error.hpp"
#include "plan/plan.hpp"
#include "transaction/install_platform.hpp"
#include "transaction/journal/journal_records.hpp"

namespace halcyra::transaction {

// The verified identity of a transaction directory as it was opened.
struct TransactionDirIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

struct ExecutionContext {
  InstallPlatform& platform;
  const download::RetryPolicy& policy;
  // The download client; only a run that reaches the download pass needs one.
  download::HttpClient* client = nullptr;
};

// Runs the whole transaction for the plan in the directory at transaction_dir_path. `opened`
// receives the directory's identity as soon as it has been opened securely, also when the run then
// fails, so that the caller can delete a rolled-back directory. On success the plan's mutating
// steps are marked as executed.
Result<> execute_install_transaction(plan::Plan& plan, std::string_view manifest_bytes, const ExecutionContext& ctx,
                                     std::string_view transaction_dir_path,
                                     std::optional<TransactionDirIdentity>& opened);

// Removes every owned path from the last to the first, persisting after each removal, then clears
// the artifacts and persists. Shared by the success path, setup and recovery.
Result<> delete_evidence(const PrivateDir& transaction_dir, TransactionJournal& journal);

// validate_journal for a journal loaded to be continued. A "finalizing" journal is part-way through
// the same evidence deletion as a "rollback_finalizing" one (owned paths removed one at a time, then
// the artifacts cleared), so it is held to that rule rather than to the exact evidence of a journal
// whose deletion has not begun; otherwise an interruption during the deletion could never be
// completed.
Result<> validate_resumable_journal(const TransactionJournal& journal, const JournalPlan& plan,
                                    std::string_view manifest_sha256, std::string_view transaction_dir,
                                    const ArtifactMap& expected_artifacts);

// The error a run returns when rollback undid everything: the primary error boxed in Nested.
bool is_rolled_back_error(const InstallerError& error);

}  // namespace halcyra::transaction
