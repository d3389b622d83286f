// The checks a loaded journal must pass before a run trusts it: it belongs to this plan and this
// signed manifest, its flags and receipt are consistent, its rollback cursor lies within its plan,
// and it claims only evidence that the plan itself implies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"
#include "transaction/journal/journal_records.hpp"

namespace halcyra::transaction {

// Every check in order; the first failure is a TransactionInvariant with its fixed text.
// expected_artifacts are those the executor derives from the plan and the signed manifest.
Result<> validate_journal(const TransactionJournal& journal, const JournalPlan& plan,
                          std::string_view manifest_sha256, std::string_view transaction_dir,
                          const ArtifactMap& expected_artifacts);

// Pieces of the validation that the predecessor scan applies on their own.
bool is_canonical_sha256_hex(std::string_view text);  // exactly 64 of "0123456789abcdef"
// Planned actions non-empty, supported and unique; every attempted flag backed by one.
Result<> check_planned_actions(const TransactionJournal& journal);
// Every owned path is the directory or lies below it.
Result<> check_owned_paths_within(const TransactionJournal& journal,
                                  std::string_view transaction_dir);

// "staging", "backup" and every expected artifact's two staged files; a repair, which downloads
// nothing, owns "backup" alone.
std::vector<std::string> expected_owned_paths(std::string_view transaction_dir,
                                              const ArtifactMap& expected_artifacts,
                                              JournalMode mode = plan::PlanMode::Install);

}  // namespace halcyra::transaction
