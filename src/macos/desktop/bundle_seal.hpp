// What a walk sees of a bundle without reading a byte of it, so that a bundle can be shown unchanged
// since it was proven, in one walk instead of the proof's hashing and signature tools again.
//
// The threat is the bundle's owner, who may change it at any moment once it is theirs. Every change
// an owner can make shows in the seal: new bytes or xattrs set the entry's change time (ctime), which
// no unprivileged call can set back; a new object at a name has another inode; a chmod, chown, link,
// rename, addition or removal changes the entry's metadata or the entry list. The one gap is the
// clock's tick: a change within the same tick as an entry's last change can leave its ctime as it
// was. A seal is therefore only trusted as a reference when it is settled: no entry below the root
// changed within a tick before the seal was taken. The root's own times are not compared at all
// (same_bundle_tree).
#pragma once

#include <cstdint>
#include <string>

#include "errors/installer_error.hpp"

namespace halcyra::macos::desktop {

struct SealEntry {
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

// A bundle of tens of thousands of files seals in a few hundred bytes: the entries below the root are
// hashed, in the walk's order, with their relative names (an order that changes makes another seal,
// which only ever costs a full proof).
struct BundleSeal {
  SealEntry root;
  std::string below;                // SHA-256 of every entry below the root, in hex
  std::int64_t last_change_ns = 0;  // the latest ctime below the root
  bool whole_seconds = false;       // every ctime below the root a whole second
  std::int64_t taken_ns = 0;        // the wall clock when the walk began

  // Two seals are equal when the trees they saw are; when they were taken does not matter.
  bool operator==(const BundleSeal& other) const { return root == other.root && below == other.below; }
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

// `now` is the tree `proven` sealed, with nothing changed since: every entry below the root equal,
// and the root the same object with the same type, mode, owner, links and size. The root's times are
// left out: they move when the bundle is moved into place (its ".." entry is rewritten) and when
// macOS marks an app it opens (LaunchServices sets com.apple.lastuseddate#PS on the bundle), and
// every change at the root that matters shows without them, in its entries or its metadata.
bool same_bundle_tree(const BundleSeal& proven, const BundleSeal& now);

}  // namespace halcyra::macos::desktop
