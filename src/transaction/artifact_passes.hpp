// The download, verify and re-verify passes over a transaction's signed artifacts. Each artifact must
// match its signed SHA-256 and carry a detached Ed25519 signature (fetched from its `sig_url`, 64 raw
// bytes, always checked with the pinned release key) before anything uses it. Bodies stream straight
// into the staged files and are checked in place, so memory does not grow with artifact size.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "download/http_client.hpp"
#include "download/retry.hpp"
#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"
#include "transaction/journal/journal_records.hpp"

namespace halcyra::transaction {

// Where the passes work: the journal is persisted in `transaction_dir`, staged files are opened by
// leaf name in `staging`.
struct PassContext {
  const os::fs::PrivateDir& transaction_dir;
  const os::fs::PrivateDir& staging;
  download::HttpClient& client;
  const download::RetryPolicy& policy;
};

// For each artifact in component order: download `url` with retry into the leaf of downloaded_path
// (mode 0600). Then phase "downloaded", persisted. Only at phase null (TransactionInvariant
// otherwise).
Result<> download_pass(TransactionJournal& journal, const PassContext& ctx);

// For each artifact: the leaf of downloaded_path, its SHA-256, the detached signature from
// `sig_url`, then the same bytes written to the leaf of verified_path (0700 when executable, else
// 0600). Then phase "verified", persisted. Only at phase null or "downloaded" (TransactionInvariant
// otherwise).
Result<> verify_pass(TransactionJournal& journal, const PassContext& ctx);

// For each artifact: the leaf of verified_path (with the mode `executable` implies), its SHA-256 and
// a freshly fetched signature. Writes nothing. Run at phase "verified" or later.
Result<> reverify_pass(const TransactionJournal& journal, const PassContext& ctx);

// The passes that the journal's phase calls for: null → download and verify; "downloaded" → verify;
// "verified" or later → re-verify. Consumers may use the verified files once this succeeds.
Result<> run_artifact_passes(TransactionJournal& journal, const PassContext& ctx);

}  // namespace halcyra::transaction
