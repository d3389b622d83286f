#include "transaction/journal/journal.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "base/sha256.hpp"
#include "os/sys/run_log.hpp"
#include "os/fs/durable_file.hpp"
#include "os/fs/temp_names.hpp"

namespace halcyra::transaction {
namespace {

std::atomic<std::uint64_t> generation_counter{0};

}  // namespace

std::string new_transaction_generation() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t counter = generation_counter.fetch_add(1);
  return base::sha256_hex(std::to_string(::getpid()) + ":" +
                    std::to_string(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0) + ":" +
                    std::to_string(counter));
}

TransactionJournal new_journal(const JournalPlan& plan, std::string_view manifest_sha256) {
  TransactionJournal journal;
  journal.schema_version = kJournalSchemaVersion;
  journal.transaction_generation = new_transaction_generation();
  journal.status = TransactionStatus::Running;
  journal.mode = plan.mode;
  journal.manifest_sha256 = std::string(manifest_sha256);
  journal.installer_target = plan.installer_target;
  journal.target_version = plan.target_version;
  journal.planned_actions = plan.mutating_actions;
  return journal;
}

namespace {

// The run's log records each durable change of a journal's status or phase, once: what the journal
// says the transaction reached is what an administrator needs to read after a failure.
void log_progress(const TransactionJournal& journal) {
  static std::string last;
  const std::string phase = journal.phase ? std::string(to_string(*journal.phase)) : "none";
  std::string now = journal.transaction_generation + " " + std::string(to_string(journal.status)) + " " + phase;
  if (now == last || !os::sys::run_log_active()) return;
  last = std::move(now);
  os::sys::run_log("journal", {{"transaction", journal.transaction_generation},
                               {"status", to_string(journal.status)},
                               {"phase", phase}},
                   {}, true);
}

}  // namespace

Result<> persist_journal(const os::fs::PrivateDir& dir, const TransactionJournal& journal) {
  const std::string bytes = TRY(serialize_journal(journal));
  namespace fs = os::fs;
  const std::string temp = fs::temp_name(kJournalTempPrefix);
  const std::string leaf(kJournalLeaf);
  // Both syncs are full: the record's rename must be durable before anything that depends on it,
  // across a power cut as well as a kill.
  auto written = fs::durable_replace(dir.fd.get(), temp, leaf, bytes, 0600, os::sys::SyncKind::full);
  if (!written) {
    // The rename names the journal itself; every other step names the temporary leaf.
    const bool at_journal = written.error().stage == fs::DurableStage::rename;
    return std::unexpected(
        InstallerError::io(dir.leaf_path(at_journal ? leaf : temp), written.error().err));
  }
  log_progress(journal);
  return {};
}

Result<bool> journal_exists(const os::fs::PrivateDir& dir) {
  return os::fs::private_leaf_exists(dir, kJournalLeaf);
}

Result<TransactionJournal> load_journal(const os::fs::PrivateDir& dir) {
  const std::string text =
      TRY(os::fs::private_leaf_read(dir, kJournalLeaf, os::fs::LeafMode::data));
  return parse_journal(text);
}

}  // namespace halcyra::transaction
