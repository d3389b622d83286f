// The durable evidence of a Desktop publication in the transaction's backup directory: what the
// new bundle must be, what the canonical name held before, and the markers around each exchange.
// A later run decides what to finish or undo from these leaves alone. A marker is written once
// and never rewritten with other content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"
#include "macos/desktop/applications_root.hpp"
#include "transaction/journal/journal_records.hpp"
#include "transaction/journal/journal_strict_json.hpp"

namespace halcyra::macos::desktop {

namespace evidence {
inline constexpr std::string_view kExpectedIdentity = "desktop.expected-identity.json";
inline constexpr std::string_view kPreviousNamespace = "desktop.previous-namespace.json";
inline constexpr std::string_view kPreviousZip = "desktop.previous.zip";
// What the archive of the previous bundle restores, proven by extracting it before anything is
// published: the SHA-256 of the archive and the app-tree digest of the bundle it expands into.
// Written before "desktop.previous.zip", so that an archive in the backup always has its digest.
inline constexpr std::string_view kPreviousDigest = "desktop.previous-digest.json";
inline constexpr std::string_view kWasAbsent = "desktop.was-absent";
inline constexpr std::string_view kBackupComplete = "desktop.backup-complete";
inline constexpr std::string_view kPublishIntent = "desktop.publish-intent";
inline constexpr std::string_view kPublishComplete = "desktop.publish-complete";
inline constexpr std::string_view kRollbackIntent = "desktop.rollback-intent";
inline constexpr std::string_view kRollbackComplete = "desktop.rollback-complete";
// The earlier Desktop was running for the console user when this transaction asked it to quit
// before replacing its bundle: a rollback that puts that bundle back opens it again.
inline constexpr std::string_view kPreviousRunning = "desktop.previous-running";

inline constexpr std::string_view kAbsent = "absent\n";
inline constexpr std::string_view kComplete = "complete\n";
inline constexpr std::string_view kPublish = "publish\n";
inline constexpr std::string_view kRollback = "rollback\n";
inline constexpr std::string_view kRunning = "running\n";
}  // namespace evidence

// Writes the marker unless it exists with exactly these bytes; an existing leaf with other bytes
// is HostStep "service_backup_metadata" "{leaf} has invalid contents".
Result<> write_marker(const os::fs::PrivateDir& backup, std::string_view leaf, std::string_view bytes);

Result<bool> evidence_exists(const os::fs::PrivateDir& backup, std::string_view leaf);

// Pretty-printed (two spaces) in the journal's field order.
std::string identity_text(const transaction::DesktopInstallIdentity& id);
// Strict: exactly the five string members. The error is the reader's failure.
transaction::strict_json::Read<transaction::DesktopInstallIdentity> parse_identity(std::string_view text);

// Compact {"dev":..,"ino":..,"uid":..,"gid":..,"mode":..,"nlink":..}.
std::string namespace_text(const NamespaceSnapshot& snapshot);
transaction::strict_json::Read<NamespaceSnapshot> parse_namespace(std::string_view text);

// The proven content of a previous-bundle archive, and its compact JSON form
// {"archive_sha256":..,"app_tree_digest":..}.
struct BackupDigest {
  std::string archive_sha256;
  std::string app_tree_digest;
  bool operator==(const BackupDigest&) const = default;
};
std::string backup_digest_text(const BackupDigest& d);
transaction::strict_json::Read<BackupDigest> parse_backup_digest(std::string_view text);

// Reads the expected identity leaf; a parse failure is HostStep (`step`, the reader's message).
Result<transaction::DesktopInstallIdentity> read_expected_identity(const os::fs::PrivateDir& backup,
                                                                   std::string_view step);

}  // namespace halcyra::macos::desktop
