// Crash-safe deletion of a finished transaction directory. The deletion is a multi-step host
// change of its own, so it runs as a journaled protocol: a ledger beside the directory records the
// intent, the directory moves to a tombstone name, its tree is snapshotted into the ledger, and
// exactly the snapshotted entries are deleted, deepest first, each after its identity has been
// compared with the snapshot and with the ledger's cursor persisted around it. Whatever a crash
// leaves, the next run completes from the ledger alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"
#include "os/host_layout.hpp"

namespace halcyra::transaction {

// Deletes the directory at root_path, verified by the caller as device/inode, every entry of which
// must be owned by uid:gid; resumes from whatever state an earlier attempt's ledger records.
// Success means the directory, its tombstone and the ledger are all gone.
Result<> retained_tree_cleanup(std::string_view root_path, std::uint64_t root_dev,
                               std::uint64_t root_ino, std::uint32_t uid, std::uint32_t gid);

// Completes every pending ledger in the per-user root (already opened and verified by the
// caller). All ledgers are validated before any cleanup runs. Returns the paths of the directories
// whose deletion it finished.
Result<std::vector<std::string>> resume_pending_cleanups(std::string_view per_user_root);

// The package run's deletion of its own transaction directory, which must lie directly in the
// console user's per-user root; every entry must be owned by 0:0.
Result<> delete_transaction_directory(const os::HostLayout& layout, std::uint32_t uid,
                                      std::string_view path, std::uint64_t root_dev,
                                      std::uint64_t root_ino);

}  // namespace halcyra::transaction
