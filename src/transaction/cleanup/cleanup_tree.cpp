/*
 * Records a directory tree as nested nodes, checks a tree against such a record, flattens the
 * record into deletion order and deletes single recorded entries. Snapshot and verification both
 * walk sorted listings, which lets them be compared position by position. Flattening puts a
 * directory's contents before the directory, and deletion must follow that order because a
 * directory can be removed only when empty. Each deletion works from a directory descriptor and
 * compares the entry with its recorded identity first; an entry already gone counts as deleted, so
 * a step can be repeated after a crash.
 */
#include "transaction/cleanup/cleanup_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/path.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/list_dir.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::transaction {
namespace {

namespace fs = os::fs;
using os::sys::UniqueFd;


// Used where the tree on disk isn't what is allowed or recorded; ledger_error below is for a
// ledger whose own content is unusable.
InstallerError identity_error(std::string message) {
  return InstallerError::host_step("transaction_cleanup_identity", std::move(message));
}
InstallerError ledger_error(std::string message) {
  return InstallerError::host_step("transaction_cleanup_ledger", std::move(message));
}

Result<TreeSnapshot> snapshot_level(int dir_fd, const std::string& path, std::uint32_t uid,
                                    std::uint32_t gid, std::size_t depth) {
  // Each level keeps its directory open while its children are walked, so the limit bounds open
  // descriptors as well as recursion.
  if (depth > kMaxRetainedTreeDepth)
    return std::unexpected(identity_error(path + " is nested too deeply"));
  TreeSnapshot nodes;
  for (std::string& name : TRY(list_directory_sorted(dir_fd, path))) {
    const std::string entry = base::join_path(path, name);
    auto st = fs::stat_at(dir_fd, name.c_str());
    if (!st) return std::unexpected(InstallerError::io(entry, st.error()));
    // Write permission for group or others is refused: 0755 passes, while 0775 fails on the 0020
    // bit. Such an entry could be changed by another account between the snapshot and its
    // deletion.
    if ((st->st_mode & 0022) != 0 || st->st_uid != uid || st->st_gid != gid)
      return std::unexpected(identity_error(entry + " is not an exact private transaction entry"));
    SnapshotNode node{std::move(name), stat_identity(*st), {}};
    if (S_ISDIR(st->st_mode)) {
      auto child = fs::open_at(dir_fd, node.name.c_str(), fs::kDirOpenFlags);
      if (!child) return std::unexpected(InstallerError::io(entry, child.error()));
      node.children = TRY(snapshot_level(child->get(), entry, uid, gid, depth + 1));
    } else if (!S_ISREG(st->st_mode)) {
      // Symbolic links, FIFOs, sockets and devices end the snapshot with an error, so none of them
      // reaches the ledger.
      return std::unexpected(identity_error(entry + " is not a regular file or directory"));
    } else if (st->st_nlink != 1) {
      // A second link means that the file is also reachable under another name, perhaps outside
      // this tree. Directories are exempt, as their link count normally exceeds 1.
      return std::unexpected(identity_error(entry + " is hard linked"));
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

Result<> verify_level(int dir_fd, const std::string& path, const TreeSnapshot& snapshot) {
  const std::vector<std::string> names = TRY(list_directory_sorted(dir_fd, path));
  // Comparing both full ranges catches an added, a removed and a renamed entry alike, including
  // one appended at the end. It relies on both sides being in the same sorted order.
  if (!std::equal(names.begin(), names.end(), snapshot.begin(), snapshot.end(),
                  [](const std::string& n, const SnapshotNode& node) { return n == node.name; }))
    return std::unexpected(identity_error(path + " changed after the retained tree snapshot"));
  for (const SnapshotNode& node : snapshot) {
    const std::string entry = base::join_path(path, node.name);
    auto st = fs::stat_at(dir_fd, node.name.c_str());
    if (!st) return std::unexpected(InstallerError::io(entry, st.error()));
    // Every field must agree here, directory size and link count included, since nothing has been
    // deleted yet; same_entry is looser because it runs during the deletion.
    if (stat_identity(*st) != node.identity)
      return std::unexpected(identity_error(entry + " changed after the retained tree snapshot"));
    if (S_ISDIR(st->st_mode)) {
      auto child = fs::open_at(dir_fd, node.name.c_str(), fs::kDirOpenFlags);
      if (!child) return std::unexpected(InstallerError::io(entry, child.error()));
      TRY(verify_level(child->get(), entry, node.children));
    }
  }
  return {};
}

void flatten_into(const TreeSnapshot& nodes, const std::string& prefix,
                  std::vector<CleanupLedgerEntry>& out) {
  for (const SnapshotNode& node : nodes) {
    const std::string relative = prefix.empty() ? node.name : prefix + "/" + node.name;
    // Children go out before their parent. A directory "a" holding "b", with a file "c" beside it,
    // gives "a/b", "a", "c", recorded as 612f62, 61 and 63.
    flatten_into(node.children, relative, out);
    out.push_back(CleanupLedgerEntry{hex_encode(relative), node.identity});
  }
}

// The recorded identity still describes the entry. A directory's link count and size follow its
// contents, which the deletion has been removing, so they are compared only for other entries.
bool same_entry(const TransactionStatIdentity& now, const TransactionStatIdentity& recorded) {
  const bool stable = now.mode == recorded.mode && now.dev == recorded.dev &&
                      now.ino == recorded.ino && now.uid == recorded.uid &&
                      now.gid == recorded.gid && now.rdev == recorded.rdev;
  if (!stable) return false;
  // The modes already agree, file type included, so the recorded entry is a directory too.
  if (S_ISDIR(now.mode)) return true;
  return now.nlink == recorded.nlink && now.size == recorded.size;
}

}  // namespace

Result<std::vector<std::string>> list_directory_sorted(int dir_fd, std::string_view path) {
  // A listing of the directory from its start, whatever an earlier listing left its offset at.
  auto names = fs::list_dir_at(dir_fd);
  if (!names) return std::unexpected(InstallerError::io(std::string(path), names.error()));
  // The system returns names in no fixed order; without the sort, an unchanged directory could
  // fail verification.
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

Result<TreeSnapshot> snapshot_retained_tree(int dir_fd, std::string_view path, std::uint32_t uid,
                                            std::uint32_t gid) {
  // The top directory counts as depth 1, so the limit includes it.
  return snapshot_level(dir_fd, std::string(path), uid, gid, 1);
}

Result<> verify_retained_tree(int dir_fd, std::string_view path, const TreeSnapshot& snapshot) {
  return verify_level(dir_fd, std::string(path), snapshot);
}

std::vector<CleanupLedgerEntry> flatten_snapshot(const TreeSnapshot& snapshot) {
  std::vector<CleanupLedgerEntry> out;
  flatten_into(snapshot, std::string(), out);
  return out;
}

// Success means that the entry is absent afterwards, whether or not this call removed it. A crash
// between the unlink and the next ledger write leaves the entry gone but still pending, and the
// repeated call has to succeed.
Result<> delete_ledger_entry(int tombstone_fd, std::string_view tombstone_path,
                             const CleanupLedgerEntry& entry) {
  const std::string relative = TRY(hex_decode(entry.relative_hex, "cleanup path"));
  const auto parts = base::split_path(relative);
  // The path comes from a file, so it is checked before use: "../x" would climb out of the
  // tombstone, and a leading slash would make it absolute.
  if (relative.empty() || relative.front() == '/' ||
      std::any_of(parts.begin(), parts.end(),
                  [](std::string_view p) { return p.empty() || p == "." || p == ".."; }))
    return std::unexpected(ledger_error("cleanup ledger contains a non-canonical relative path"));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The calls below take C strings, which end at the first NUL, so "a\0b" would act on the entry
    // "a".
    if (parts[i].find('\0') != std::string_view::npos)
      return std::unexpected(ledger_error(i + 1 < parts.size() ? "cleanup path contains NUL"
                                                               : "cleanup leaf contains NUL"));
  }

  const std::string full = base::join_path(tombstone_path, relative);
  UniqueFd held;  // the directory holding the entry, when it is not the tombstone itself
  int parent = tombstone_fd;
  // Walks one component at a time from the tombstone, so each open is relative to a directory
  // already held. For "a/b/c" it opens "a" and then "b"; for a top-level entry it doesn't run and
  // parent stays the tombstone.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string component(parts[i]);
    auto next = fs::open_at(parent, component.c_str(), fs::kDirOpenFlags);
    if (!next) {
      if (next.error() == ENOENT) return {};  // its directory is gone, so is the entry
      return std::unexpected(InstallerError::io(full, next.error()));
    }
    // The next directory is already open when the previous one is let go, so parent must be reset
    // at once to the descriptor now held.
    held = std::move(*next);
    parent = held.get();
  }
  const std::string leaf(parts.back());
  auto st = fs::stat_at(parent, leaf.c_str());
  if (!st) {
    if (st.error() == ENOENT) return {};
    return std::unexpected(InstallerError::io(full, st.error()));
  }
  if (!same_entry(stat_identity(*st), entry.identity))
    return std::unexpected(identity_error(full + " changed after cleanup snapshot"));
  // Removing a directory fails if it isn't empty, so a file added after the snapshot stops the
  // cleanup with an error and is not deleted along with its directory.
  if (::unlinkat(parent, leaf.c_str(), S_ISDIR(st->st_mode) ? AT_REMOVEDIR : 0) != 0)
    return std::unexpected(InstallerError::io(full, errno));
  // Durable before the ledger's cursor moves past this entry, across a power cut too.
  if (auto s = os::sys::full_sync(parent); !s) return std::unexpected(InstallerError::io(full, s.error()));
  return {};
}

}  // namespace halcyra::transaction
