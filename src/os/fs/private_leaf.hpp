// Single files ("leaves") inside a root-owned directory that the transaction layer has already
// opened and verified: journals, backups, markers, receipts, locks. Every leaf is resolved by name
// relative to the directory's descriptor, never through a symbolic link, and is trusted only while
// it is a regular single-link file with the expected owner, group and mode. Writes are durable:
// exclusive temporary, full sync, rename over the leaf, full sync of the directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/sys/unique_fd.hpp"

namespace halcyra::os::fs {

// A verified private directory: its path (for messages), an open descriptor on it, and the owner
// and group every leaf inside must have.
struct PrivateDir {
  std::string path;
  sys::UniqueFd fd;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  // "{path}/{leaf}", the full path used in messages.
  std::string leaf_path(std::string_view leaf) const;
};

// A data leaf is 0600, an executable leaf 0700.
enum class LeafMode : std::uint8_t { data, executable };
enum class LeafAccess : std::uint8_t { read_only, read_write };

inline constexpr std::uint32_t leaf_permissions(LeafMode mode) {
  return mode == LeafMode::executable ? 0700u : 0600u;
}

// Replaces (or creates) the leaf with exactly these bytes, durably. An existing leaf that is not
// already a regular single-link file of the expected owner, group and mode is refused before
// anything is written.
Result<> private_leaf_write(const PrivateDir& dir, std::string_view leaf, std::string_view bytes,
                            LeafMode mode);

// An open file whose whole contents, at most max_bytes, become a leaf: borrowed, never closed here.
// `path` names it in messages.
struct BoundedSource {
  int fd = -1;
  std::string_view path;
  std::size_t max_bytes = 0;
};

// The same durable replacement with the source's bytes, read as read_bounded reads them (the same
// bound and the same errors, naming the source) through one buffer: a backup of a file of any size
// never holds it in memory.
Result<> private_leaf_write(const PrivateDir& dir, std::string_view leaf, BoundedSource source, LeafMode mode);

// The whole contents of an existing leaf, opened as by private_leaf_open.
Result<std::string> private_leaf_read(const PrivateDir& dir, std::string_view leaf, LeafMode mode);

// Opens an existing leaf after checking it by name and again by descriptor (same device and inode,
// regular, one link, owner, group, mode). full_path is the leaf's path for messages.
Result<sys::UniqueFd> private_leaf_open(int dir_fd, std::string_view full_path,
                                        std::string_view leaf, std::uint32_t uid,
                                        std::uint32_t gid, LeafAccess access, LeafMode mode);
Result<sys::UniqueFd> private_leaf_open(const PrivateDir& dir, std::string_view leaf,
                                        LeafAccess access, LeafMode mode);

// Whether a name exists in the directory (any kind of object; nothing is followed).
Result<bool> private_leaf_exists(const PrivateDir& dir, std::string_view leaf);

// Removes the leaf and, when it is a directory, everything below it, through descriptors only.
// Absent is success. A hard-linked regular file is refused: unlinking would leave the data alive
// under a name outside the tree. full_path is the leaf's path for messages.
Result<> remove_transaction_tree(int dir_fd, std::string_view leaf, std::string_view full_path);

// A private root's path split into its parent directory, opened without following a final link,
// and its final name. Malformed paths fail under `step` with "private root has no parent",
// "private root has no leaf", "parent contains a NUL byte" or "leaf contains a NUL byte"; an
// open failure is an Io error at the parent.
struct PrivateParent {
  sys::UniqueFd fd;
  std::string path;  // the parent's path
  std::string leaf;
};
Result<PrivateParent> open_private_parent(std::string_view private_root_path, std::string_view step);

// Removes one root-owned private root directory if it is empty; a root that still holds entries
// (or is already gone) is success.
Result<> transaction_cleanup(std::string_view private_root_path);

}  // namespace halcyra::os::fs
