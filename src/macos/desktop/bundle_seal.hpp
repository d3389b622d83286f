// What a walk sees of a bundle without reading a byte of it, so that a bundle can be shown unchanged
// since it was proven, in one walk instead of the proof's hashing and signature tools again.
//
// The threat is the bundle's owner, who may change it at any moment once it is theirs. Every change
// an owner can make shows in the seal: new bytes or xattrs set the entry's change time (ctime), which
// no unprivileged call can set back; a new object at a name has another inode; a chmod, chown, link,
// rename, addition or removal changes the entry's metadata or the entry list. The one gap is the
// clock's tick: a change within the same tick as an entry's last change can leave its ctime as it
// was. A seal is therefore only trusted as a reference when it is settled: no entry below the root
// changed within a tick before the seal was taken (the root's own ctime moves whenever the bundle is
// renamed, and every change of a directory that matters, its entries, mode or owner, shows without
// it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/installer_error.hpp"

namespace halcyra::macos::desktop {

struct SealEntry {
  std::string relative;  // "" for the root
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t mode = 0;  // type and permission bits
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t nlink = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const SealEntry&) const = default;
};

struct BundleSeal {
  std::vector<SealEntry> entries;  // sorted by relative name; the root first
  std::int64_t taken_ns = 0;       // the wall clock when the walk began

  // Two seals are equal when every entry is; when they were taken does not matter.
  bool operator==(const BundleSeal& other) const { return entries == other.entries; }
};

// One walk of the tree at `root` through directory descriptors (walk_bundle_tree): lstat of every
// entry, no file opened. Io or the walk's HostStep on failure.
Result<BundleSeal> take_bundle_seal(const std::string& root);

// The seal of a tree that only root can reach, taken again after the clock tick of its last change
// when the first one is not settled (its ownership was just set): a reference the tree's user cannot
// pass a change under once it is theirs. At most three walks; the last seal is returned, settled or
// not.
Result<BundleSeal> take_settled_bundle_seal(const std::string& root);

// No entry below the root changed within a clock tick before the seal was taken: any later change
// then moves a ctime the seal holds.
bool seal_settled(const BundleSeal& seal);

// `now` is the tree `proven` sealed, with nothing changed since, after the bundle itself was renamed:
// every entry equal, the root's times excepted (a move to another folder rewrites its ".." entry).
// What could change at the root beside its times shows anyway: its entries, mode, owner, object.
bool same_tree_renamed(const BundleSeal& proven, const BundleSeal& now);

}  // namespace halcyra::macos::desktop
