// The transaction journal: the durable truth about one install transaction. It is rewritten whole
// before and after every host mutation, so a run cut short at any instant leaves either the
// previous or the next journal, and the next run decides from it alone what to finish or undo.
#pragma once

#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"
#include "transaction/journal/journal_records.hpp"
#include "transaction/journal/journal_strict_json.hpp"

namespace halcyra::transaction {

// A fresh journal for a plan: status "running", a new transaction generation, everything else
// empty, false or null.
TransactionJournal new_journal(const JournalPlan& plan, std::string_view manifest_sha256);

// 64 lowercase hex digits: SHA-256 of "{pid}:{nanos since the epoch}:{process-wide counter}".
std::string new_transaction_generation();

// The written form: two-space indentation, members in record order, no trailing newline.
// TransactionInvariant "serialize journal: {}" when a text is not valid UTF-8.
Result<std::string> serialize_journal(const TransactionJournal& journal);

// Strict reading: unknown, repeated or mistyped members are refused in every record.
Result<TransactionJournal> parse_journal(std::string_view text);

// The Desktop's installed identity read from a JSON object (the journal's and the Desktop evidence's
// record of it); `what` names the object in the reader's messages.
strict_json::Read<DesktopInstallIdentity> read_desktop_identity(const strict_json::Json& value, std::string_view what);

// Durably replaces "transaction-journal.json" in the transaction directory: exclusive temporary,
// full sync, rename, full sync of the directory. The rename is the commit point; the temporary is
// removed on every failure.
Result<> persist_journal(const os::fs::PrivateDir& transaction_dir,
                         const TransactionJournal& journal);

Result<bool> journal_exists(const os::fs::PrivateDir& transaction_dir);

// Opens the journal as a private data leaf of the directory and parses it.
Result<TransactionJournal> load_journal(const os::fs::PrivateDir& transaction_dir);

}  // namespace halcyra::transaction
