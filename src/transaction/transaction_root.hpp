// The root-owned transaction area and its two locks.
//
//   {transaction_base}/                      0:0 0700
//     {uid}/                                 per-user root, 0:0 0700
//       coordinator.lock                     0:0 0600, exists while a run holds it
//       {version}-{target}-{digest16}/       transaction directory, euid:egid 0700
//         transaction.lock                   euid:egid 0600
//
// The coordinator lock serializes the package runs of one console user; the transaction lock
// serializes the processes working in one transaction directory. Both are exclusive,
// non-blocking flock locks: a held lock fails at once, it is never waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"
#include "os/host_layout.hpp"
#include "os/sys/unique_fd.hpp"

namespace halcyra::transaction {

using os::fs::PrivateDir;

inline constexpr std::string_view kCoordinatorLockLeaf = "coordinator.lock";
inline constexpr std::string_view kTransactionLockLeaf = "transaction.lock";
inline constexpr std::string_view kStagingLeaf = "staging";
inline constexpr std::string_view kBackupLeaf = "backup";

// "{transaction_base}/{uid}" under the layout.
std::string per_user_root_path(const os::HostLayout& layout, std::uint32_t uid);

// Informational lines of a run (standard error), each ending in a newline.
using ReportLine = std::function<void(std::string_view line)>;

// Ensures a 0:0 directory with mode exactly 0700 exists at the path (created if missing, an
// existing one of root's is never changed) and returns it opened. Another account's entry at the
// name, in a folder every account can write to, is moved aside first (claim_root_directory), and
// `report` gets the one line that says so.
Result<PrivateDir> open_private_root(std::string_view path, const ReportLine& report = {});

// The held coordinator lock: the per-user root and the locked "coordinator.lock".
struct CoordinatorGuard {
  std::string root_path;
  os::sys::UniqueFd root;
  os::sys::UniqueFd lock;
};

Result<CoordinatorGuard> acquire_coordinator_lock(std::string_view per_user_root);

// Deletes "coordinator.lock" (while still holding it) and unlocks.
Result<> release_coordinator_lock(CoordinatorGuard guard);

// The error of a run whose coordinator release failed too: TransactionFailed
// "transaction_coordinator_release" with "{run error}; coordinator release failed: {release error}".
InstallerError coordinator_release_failure(const InstallerError& run_error,
                                           const InstallerError& release_error);

// "{target_version or unknown}-{installer_target}-{first 16 hex digits of SHA-256(manifest)}".
// The parts come from the manifest and the command line, so a leaf that is not one plain path
// component is refused rather than resolved.
Result<std::string> transaction_leaf(const std::optional<std::string>& target_version,
                                     std::string_view installer_target,
                                     std::string_view manifest_bytes);

// Creates the transaction directory if missing and opens it securely; it must be a real
// directory owned by the process's euid:egid with mode exactly 0700.
Result<PrivateDir> open_transaction_directory(std::string_view path);

// The secure open of an existing transaction directory (also the one recovery uses): checked by
// name, opened without following links, and the descriptor must be the same directory.
Result<PrivateDir> open_existing_transaction_directory(std::string_view path);

// Held until the descriptor closes; the lock file stays and goes with its directory.
struct TransactionLock {
  std::string path;
  os::sys::UniqueFd fd;
};
Result<TransactionLock> acquire_transaction_lock(const PrivateDir& transaction_dir);

// "staging" or "backup": created 0700 if missing (durably, before anything is written into it) and
// verified to be a 0700 directory of the transaction directory's owner.
Result<PrivateDir> open_private_subdir(const PrivateDir& dir, std::string_view name);

// Removes the per-user root at the end of a run if nothing is left in it.
Result<> remove_per_user_root_if_empty(std::string_view per_user_root);

}  // namespace halcyra::transaction
