// The cleanup ledger: the journal of one crash-safe directory deletion. It sits beside the
// directory, names it by device and inode, records how far the deletion got and, once the tree has
// been snapshotted, every entry that may be deleted with the full identity it had. A later run
// finishes the deletion from the ledger alone and deletes nothing the ledger did not record.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"

namespace halcyra::transaction {

inline constexpr std::uint32_t kCleanupLedgerSchemaVersion = 1;
inline constexpr std::string_view kCleanupLedgerSuffix = ".cleanup-ledger.json";

// What fstatat (not following links) says about an entry. Two observations are the same entry
// only if all eight values agree.
struct TransactionStatIdentity {
  std::uint64_t dev = 0;  // sign-extended from a 32-bit dev_t where the system has one
  std::uint64_t ino = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // the whole mode word, file type included
  std::uint64_t nlink = 0;
  std::uint64_t rdev = 0;  // sign-extended like dev
  std::int64_t size = 0;
  friend bool operator==(const TransactionStatIdentity&, const TransactionStatIdentity&) = default;
};

TransactionStatIdentity stat_identity(const struct stat& st);
// The device number as the ledger and the tombstone name record it.
std::uint64_t device_number(dev_t dev);

// Ordered: the protocol only ever raises the cursor.
enum class CleanupCursor : std::uint8_t {
  IntentPersisted = 0,
  TombstoneRenamed = 1,
  SnapshotPersisted = 2,
  Deleting = 3,
};
std::string_view to_string(CleanupCursor cursor);

struct CleanupLedgerEntry {
  std::string relative_hex;  // path below the tombstone, "/"-joined, as lowercase hex bytes
  TransactionStatIdentity identity;
  friend bool operator==(const CleanupLedgerEntry&, const CleanupLedgerEntry&) = default;
};

// Field order is the order of the written form.
struct CleanupLedger {
  std::uint32_t schema_version = kCleanupLedgerSchemaVersion;
  std::string original_leaf_hex;
  std::string tombstone_leaf;
  std::uint64_t root_dev = 0;
  std::uint64_t root_ino = 0;
  std::uint32_t expected_uid = 0;
  std::uint32_t expected_gid = 0;
  CleanupCursor cursor = CleanupCursor::IntentPersisted;
  std::vector<CleanupLedgerEntry> entries;  // deletion order
  std::uint64_t next = 0;
  std::optional<std::uint64_t> in_progress;
  friend bool operator==(const CleanupLedger&, const CleanupLedger&) = default;
};

// ".halcyra-terminal-cleanup.{dev}.{ino}" and "{tombstone}.cleanup-ledger.json".
std::string tombstone_name(std::uint64_t dev, std::uint64_t ino);
std::string ledger_name(std::string_view tombstone);

std::string hex_encode(std::string_view bytes);
// Two digits per byte, either case. The error is HostStep "transaction_cleanup_ledger" "invalid
// {what} encoding: {fault}".
Result<std::string> hex_decode(std::string_view hex, std::string_view what = "cleanup path");

// Pretty form (two-space indentation), no trailing newline. HostStep "transaction_cleanup_ledger"
// "serialize cleanup ledger: {}" for a text that is not valid UTF-8.
Result<std::string> serialize_cleanup_ledger(const CleanupLedger& ledger);
// Strict: unknown, repeated, missing or mistyped fields and trailing text are refused. The error is
// HostStep "transaction_cleanup_ledger" "invalid cleanup ledger: {}".
Result<CleanupLedger> parse_cleanup_ledger(std::string_view text);

// The ledger in the parent directory: absent, or parsed after checking that it is a regular
// single-link file of uid:gid with mode exactly 0600.
Result<std::optional<CleanupLedger>> load_cleanup_ledger(int parent_fd,
                                                         std::string_view parent_path,
                                                         std::string_view name, std::uint32_t uid,
                                                         std::uint32_t gid);

// Durable replace of the ledger: exclusive temporary ".cleanup-ledger.{pid}.{counter}", full sync,
// rename, sync of the parent; the temporary is removed on failure.
Result<> persist_cleanup_ledger(int parent_fd, std::string_view parent_path, std::string_view name,
                                const CleanupLedger& ledger);

// The ledger's written form, with the entries block rendered once and reused: during deletion only
// the cursor, next and in_progress change between the two persists around every entry.
class CleanupLedgerWriter {
 public:
  CleanupLedgerWriter(int parent_fd, std::string parent_path, std::string name);
  Result<> persist(const CleanupLedger& ledger);
  // Must be called whenever the ledger's entries are replaced.
  void entries_changed() { entries_text_.reset(); }

 private:
  int parent_fd_;
  std::string parent_path_;
  std::string name_;
  std::optional<std::string> entries_text_;
};

// True for names of the ledger's own temporary files, ".cleanup-ledger.{digits}.{digits}".
bool is_cleanup_ledger_temp_name(std::string_view name);

}  // namespace halcyra::transaction
