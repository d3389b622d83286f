// The retained tree under a cleanup tombstone: listed in byte order, snapshotted with the identity
// of every entry, verified against that snapshot, flattened into deletion order, and deleted one
// recorded entry at a time after its identity has been compared again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"
#include "transaction/cleanup/cleanup_ledger.hpp"

namespace halcyra::transaction {

struct SnapshotNode {
  std::string name;
  TransactionStatIdentity identity;
  std::vector<SnapshotNode> children;  // empty for files; sorted by name bytes
};
using TreeSnapshot = std::vector<SnapshotNode>;

// Transaction trees are a few levels deep; a deeper tree is refused before it can exhaust
// descriptors or the stack.
inline constexpr std::size_t kMaxRetainedTreeDepth = 256;

// The names in the directory, "." and ".." excluded, sorted by byte value.
Result<std::vector<std::string>> list_directory_sorted(int dir_fd, std::string_view path);

// Every entry below the directory. Refuses group- or other-writable entries and entries not owned
// by uid:gid, anything but regular files and directories, and hard-linked files.
Result<TreeSnapshot> snapshot_retained_tree(int dir_fd, std::string_view path, std::uint32_t uid,
                                            std::uint32_t gid);

// Success only if the tree on disk is exactly the snapshot: same names, same eight identity values.
Result<> verify_retained_tree(int dir_fd, std::string_view path, const TreeSnapshot& snapshot);

// Depth-first, post-order, names in byte order: every directory follows its contents.
std::vector<CleanupLedgerEntry> flatten_snapshot(const TreeSnapshot& snapshot);

// Removes one recorded entry below the tombstone after comparing its identity with the record; an
// entry that is already gone is success.
Result<> delete_ledger_entry(int tombstone_fd, std::string_view tombstone_path,
                             const CleanupLedgerEntry& entry);

}  // namespace halcyra::transaction
