/*
 * Deletes a retained transaction directory in steps that a later run can take up after a crash.
 * The directory is renamed to a tombstone named after its device and inode, then snapshotted,
 * checked and deleted entry by entry, while a ledger beside it in the parent records the progress.
 * The ledger is written before the rename and before each deletion, and is itself removed last.
 * `resume_pending_cleanups` rebuilds its work from the ledgers it finds and runs the same protocol
 * as a direct deletion.
 */
#include "transaction/cleanup/cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "base/path.hpp"
#include "os/fs/fs_util.hpp"
#include "os/sys/syscalls.hpp"
#include "transaction/cleanup/cleanup_ledger.hpp"
#include "transaction/cleanup/cleanup_tree.hpp"
#include "transaction/transaction_root.hpp"

namespace halcyra::transaction {
namespace {

namespace fs = os::fs;
using os::sys::UniqueFd;


std::unexpected<InstallerError> step_error(std::string_view step, std::string message) {
  return std::unexpected(InstallerError::host_step(std::string(step), std::move(message)));
}
std::unexpected<InstallerError> cleanup_error(std::string message) {
  return step_error("transaction_cleanup", std::move(message));
}
std::unexpected<InstallerError> identity_error(std::string message) {
  return step_error("transaction_cleanup_identity", std::move(message));
}
std::unexpected<InstallerError> ledger_error(std::string message) {
  return step_error("transaction_cleanup_ledger", std::move(message));
}

// A full sync: the order of the tombstone rename, the ledger and the deletions must hold across a
// power cut, not only a kill.
Result<> sync_dir(int fd, const std::string& path) {
  if (auto s = os::sys::full_sync(fd); !s) return std::unexpected(InstallerError::io(path, s.error()));
  return {};
}

struct SplitRoot {
  std::string parent;
  std::string leaf;
};

// The leaf is later renamed relative to the parent's descriptor, so it must be one real name, not
// a step to the same or an upper directory. A NUL would cut either part short at the system call.
Result<SplitRoot> split_root(std::string_view path) {
  const auto cut = base::split_parent_leaf(path);
  if (!cut) return cleanup_error("transaction root has no parent");
  const auto [parent, leaf] = *cut;
  if (leaf.empty() || leaf == "." || leaf == "..") return cleanup_error("transaction root has no leaf");
  if (!fs::nul_free(parent)) return cleanup_error("parent contains a NUL byte");
  if (!fs::nul_free(leaf)) return cleanup_error("leaf contains a NUL byte");
  return SplitRoot{std::string(parent), std::string(leaf)};
}

// Absence is an answer here and not a failure, because `run` decides where to resume by which of
// the two directory names exists.
Result<std::optional<struct stat>> stat_if_present(int dir_fd, const std::string& name,
                                                   const std::string& dir_path) {
  auto st = fs::stat_at(dir_fd, name.c_str());
  if (st) return *st;
  if (st.error() == ENOENT) return std::nullopt;
  return std::unexpected(InstallerError::io(dir_path, st.error()));
}

// A stored ledger is taken up only if it describes exactly this root and owner. `next` may equal
// the number of entries, which is the state after the last deletion. An entry in progress must be
// the next one: with `next` = 3, only 3 or no value is accepted.
bool ledger_matches(const CleanupLedger& l, const std::string& leaf_hex,
                    const std::string& tombstone, std::uint64_t dev, std::uint64_t ino,
                    std::uint32_t uid, std::uint32_t gid) {
  return l.schema_version == kCleanupLedgerSchemaVersion && l.original_leaf_hex == leaf_hex &&
         l.tombstone_leaf == tombstone && l.expected_uid == uid && l.expected_gid == gid &&
         l.root_dev == dev && l.root_ino == ino && l.next <= l.entries.size() &&
         (!l.in_progress || *l.in_progress == l.next);
}

// One run of the protocol for one root. Holds the parent, the names and the ledger as it stands.
class RetainedTreeCleanup {
 public:
  RetainedTreeCleanup(std::string_view root_path, std::uint64_t dev, std::uint64_t ino,
                      std::uint32_t uid, std::uint32_t gid)
      : root_path_(root_path), dev_(dev), ino_(ino), uid_(uid), gid_(gid) {}

  // Each run goes through the same sequence from the top and recognises earlier progress by the
  // name the directory has now and by the ledger's cursor. Refusals between opening the tombstone
  // and the second verification pass through `or_move_back`; after that, errors are returned as
  // they are and the tombstone keeps its name.
  Result<> run() {
    SplitRoot split = TRY(split_root(root_path_));
    parent_path_ = std::move(split.parent);
    leaf_ = std::move(split.leaf);
    auto parent = fs::open_at(AT_FDCWD, parent_path_.c_str(), fs::kDirOpenFlags);
    if (!parent) return std::unexpected(InstallerError::io(parent_path_, parent.error()));
    parent_ = std::move(*parent);
    tombstone_ = tombstone_name(dev_, ino_);
    tombstone_path_ = base::join_path(parent_path_, tombstone_);
    ledger_name_ = ledger_name(tombstone_);
    writer_.emplace(parent_.get(), parent_path_, ledger_name_);

    TRY(load_or_start_ledger());
    TRY(writer_->persist(ledger_));  // from here on a crash leaves a ledger to complete

    auto original = TRY(stat_if_present(parent_.get(), leaf_, parent_path_));
    auto renamed = TRY(stat_if_present(parent_.get(), tombstone_, parent_path_));
    if (original && renamed)
      return identity_error("original and tombstone transaction roots both exist");
    // Neither name is left, as after a run that stopped between removing the tombstone and
    // removing the ledger. Only the ledger written just above remains to be cleared.
    if (!original && !renamed) return remove_ledger();
    // Checked before the rename, so that another directory that has taken over the name is refused
    // without being moved.
    if (!is_verified_root(original ? *original : *renamed))
      return identity_error("transaction root no longer matches the verified terminal inode");
    if (original) {
      // Never over an existing name: the tombstone was absent a moment ago and must stay so.
      if (auto r = os::sys::rename_noreplace(parent_.get(), leaf_.c_str(), parent_.get(),
                                         tombstone_.c_str());
          !r)
        return std::unexpected(InstallerError::io(root_path_, r.error()));
      // The rename has to be durable before the ledger says that it happened.
      TRY(sync_dir(parent_.get(), parent_path_));
    }
    // The cursor is only ever raised here. A resumed ledger that is already at the snapshot or at
    // the deletions keeps its place, which decides what `record_snapshot` does.
    if (ledger_.cursor < CleanupCursor::TombstoneRenamed)
      ledger_.cursor = CleanupCursor::TombstoneRenamed;
    TRY(writer_->persist(ledger_));

    UniqueFd tombstone = TRY(or_move_back(open_tombstone()));
    const TreeSnapshot snapshot = TRY(or_move_back(take_snapshot(tombstone.get())));
    TRY(or_move_back(record_snapshot(flatten_snapshot(snapshot))));
    // Compares the tree once more after the ledger write, as the last check before deletions are
    // allowed; a tree that changed meanwhile is put back instead of deleted.
    TRY(or_move_back(verify_retained_tree(tombstone.get(), tombstone_path_, snapshot)));
    // Must be durable before the first deletion. From this cursor on, a later run no longer
    // compares the tree with the recorded entries, which a partly deleted tree could not match.
    ledger_.cursor = CleanupCursor::Deleting;
    TRY(writer_->persist(ledger_));
    TRY(delete_entries(tombstone.get()));
    tombstone.reset();
    return remove_tombstone_and_ledger();
  }

 private:
  // Starts a new ledger when none exists and otherwise adopts the stored one with its cursor and
  // entries. A mismatch ends the run before anything is written or renamed, so a ledger for
  // something else is not overwritten. The leaf is kept as hex, from which `collect_pending`
  // recovers the name.
  Result<> load_or_start_ledger() {
    const std::string leaf_hex = hex_encode(leaf_);
    auto loaded = TRY(load_cleanup_ledger(parent_.get(), parent_path_, ledger_name_, uid_, gid_));
    if (!loaded) {
      ledger_ = CleanupLedger{};
      ledger_.original_leaf_hex = leaf_hex;
      ledger_.tombstone_leaf = tombstone_;
      ledger_.root_dev = dev_;
      ledger_.root_ino = ino_;
      ledger_.expected_uid = uid_;
      ledger_.expected_gid = gid_;
      return {};
    }
    if (!ledger_matches(*loaded, leaf_hex, tombstone_, dev_, ino_, uid_, gid_))
      return ledger_error("cleanup ledger does not match the verified terminal root");
    ledger_ = std::move(*loaded);
    return {};
  }

  // The mode must be exactly 0700, with the set-id and sticky bits part of the comparison: 01700
  // is refused.
  bool is_verified_root(const struct stat& st) const {
    return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 && st.st_uid == uid_ &&
           st.st_gid == gid_ && device_number(st.st_dev) == dev_ &&
           static_cast<std::uint64_t>(st.st_ino) == ino_;
  }

  // The earlier check went by name, and that name could have passed to another directory since.
  // The identity is therefore checked again on the open descriptor, which the snapshot and the
  // deletions then use.
  Result<UniqueFd> open_tombstone() {
    auto fd = fs::open_at(parent_.get(), tombstone_.c_str(), fs::kDirOpenFlags);
    if (!fd) return std::unexpected(InstallerError::io(tombstone_path_, fd.error()));
    auto st = fs::stat_fd(fd->get());
    if (!st) return std::unexpected(InstallerError::io(tombstone_path_, st.error()));
    if (!S_ISDIR(st->st_mode) || st->st_uid != uid_ || st->st_gid != gid_)
      return step_error("secure_walk", tombstone_path_ + " is not the expected " +
                                           std::to_string(uid_) + ":" + std::to_string(gid_) +
                                           " directory");
    if (device_number(st->st_dev) != dev_ || static_cast<std::uint64_t>(st->st_ino) != ino_)
      return identity_error("renamed terminal transaction root changed inode");
    return std::move(*fd);
  }

  // Verified at once against the tree it came from, so that changes made while it was being read
  // are noticed before it is recorded.
  Result<TreeSnapshot> take_snapshot(int tombstone_fd) {
    TreeSnapshot snapshot = TRY(snapshot_retained_tree(tombstone_fd, tombstone_path_, uid_, gid_));
    TRY(verify_retained_tree(tombstone_fd, tombstone_path_, snapshot));
    return snapshot;
  }

  // Persists the fresh snapshot, or checks it against the durable one. A failed ledger write here
  // is not a refusal: the tombstone stays where it is for the next run.
  Result<> record_snapshot(std::vector<CleanupLedgerEntry> fresh) {
    switch (ledger_.cursor) {
      case CleanupCursor::IntentPersisted:
      case CleanupCursor::TombstoneRenamed:
        // Nothing has been deleted at these two cursors, so the tree as it is now replaces
        // whatever entries the ledger held.
        ledger_.entries = std::move(fresh);
        ledger_.next = 0;
        ledger_.in_progress.reset();
        ledger_.cursor = CleanupCursor::SnapshotPersisted;
        writer_->entries_changed();
        if (auto r = writer_->persist(ledger_); !r) {
          persist_failed_ = true;
          return r;
        }
        return {};
      case CleanupCursor::SnapshotPersisted:
        // The list is durable but no deletion has begun, so the tree must still equal it entry for
        // entry.
        if (ledger_.next != 0 || ledger_.in_progress || ledger_.entries != fresh)
          return identity_error(
              "retained tree snapshot changed before zero-delete cleanup resumed");
        return {};
      case CleanupCursor::Deleting:
        return {};  // the durable entries are the ones to delete
    }
    return {};
  }

  // Persists on both sides of each deletion. With `next` = 2, a crash in between leaves
  // `in_progress` = 2, and the following run takes up entry 2 again, which may already be gone;
  // after the second write it starts at 3.
  Result<> delete_entries(int tombstone_fd) {
    for (std::uint64_t i = ledger_.next; i < ledger_.entries.size(); ++i) {
      ledger_.in_progress = i;
      TRY(writer_->persist(ledger_));
      TRY(delete_ledger_entry(tombstone_fd, tombstone_path_, ledger_.entries[i]));
      ledger_.next = i + 1;
      ledger_.in_progress.reset();
      TRY(writer_->persist(ledger_));
    }
    return {};
  }

  // The removal succeeds only on an empty directory, so an entry the ledger does not list makes it
  // fail and the ledger stays. It is synced before the ledger goes, since a power cut could
  // otherwise bring back a tombstone that no ledger explains.
  Result<> remove_tombstone_and_ledger() {
    if (::unlinkat(parent_.get(), tombstone_.c_str(), AT_REMOVEDIR) != 0)
      return std::unexpected(InstallerError::io(tombstone_path_, errno));
    TRY(sync_dir(parent_.get(), parent_path_));
    return remove_ledger();
  }

  // `run` has persisted the ledger before either way of getting here, so a missing file is
  // reported as an error.
  Result<> remove_ledger() {
    if (::unlinkat(parent_.get(), ledger_name_.c_str(), 0) != 0)
      return std::unexpected(InstallerError::io(parent_path_, errno));
    return sync_dir(parent_.get(), parent_path_);
  }

  // A refusal between the rename and the first deletion puts the directory back under its own
  // name (never over something that took that name meanwhile), so that it is found where it was;
  // the ledger stays and the next run starts again from the identity check.
  template <class T>
  Result<T> or_move_back(Result<T> result) {
    // The outcome of the move is dropped: the caller gets the original refusal whether or not the
    // directory could be put back.
    if (!result && !persist_failed_)
      (void)os::sys::rename_noreplace(parent_.get(), tombstone_.c_str(), parent_.get(), leaf_.c_str());
    return result;
  }

  std::string root_path_;
  // The identity the caller verified. The tombstone's name is derived from this pair, and the root
  // is compared with it both by name and after opening.
  std::uint64_t dev_;
  std::uint64_t ino_;
  std::uint32_t uid_;
  std::uint32_t gid_;
  std::string parent_path_;
  std::string leaf_;
  UniqueFd parent_;
  std::string tombstone_;
  std::string tombstone_path_;
  std::string ledger_name_;
  // Created in `run` once the parent is open, because it works on that raw descriptor. Declared
  // after `parent_`, it is destroyed first.
  std::optional<CleanupLedgerWriter> writer_;
  CleanupLedger ledger_;
  bool persist_failed_ = false;
};

// The arguments of one cleanup, copied out of a validated ledger so that it can run after the
// listing's descriptor is closed.
struct PendingCleanup {
  std::string root_path;
  std::uint64_t dev;
  std::uint64_t ino;
  std::uint32_t uid;
  std::uint32_t gid;
};

// Every ledger of the root, validated together: a ledger that is not canonical for its own name, or
// two that claim the same directory, stop everything before anything is deleted.
Result<std::vector<PendingCleanup>> collect_pending(int root_fd, const std::string& root_path,
                                                    const std::vector<std::string>& names) {
  const std::string conflict = "conflicting or non-canonical cleanup ledgers in transaction parent";
  std::vector<PendingCleanup> pending;
  std::set<std::string> leaf_hexes;
  std::set<std::string> leaves;
  std::set<std::pair<std::uint64_t, std::uint64_t>> inodes;
  std::set<std::string> tombstones;
  for (const std::string& name : names) {
    if (!name.ends_with(kCleanupLedgerSuffix)) continue;
    auto loaded = TRY(load_cleanup_ledger(root_fd, root_path, name, 0, 0));
    if (!loaded) continue;  // gone since the listing
    const CleanupLedger& l = *loaded;
    if (l.expected_uid != 0 || l.expected_gid != 0)
      return ledger_error("cleanup ledger owner contract does not match its parent");
    // Both names are derived again from the recorded device and inode, so a ledger copied or
    // renamed to another file name is refused.
    if (l.tombstone_leaf != tombstone_name(l.root_dev, l.root_ino) ||
        name != ledger_name(l.tombstone_leaf))
      return ledger_error(conflict);
    if (!leaf_hexes.insert(l.original_leaf_hex).second ||
        !inodes.emplace(l.root_dev, l.root_ino).second ||
        !tombstones.insert(l.tombstone_leaf).second)
      return ledger_error(conflict);
    auto leaf = hex_decode(l.original_leaf_hex, "original leaf");
    if (!leaf) return std::unexpected(std::move(leaf).error());
    // "." and ".." are one component too, but joined to the root they name the root or its parent.
    if (leaf->empty() || leaf->find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
        *leaf == "." || *leaf == "..")
      return ledger_error("cleanup ledger original leaf is not canonical");
    // Compared again after decoding, so that two different hex texts for one name would still
    // count as a conflict.
    if (!leaves.insert(*leaf).second) return ledger_error(conflict);
    pending.push_back({base::join_path(root_path, *leaf), l.root_dev, l.root_ino, 0, 0});
  }
  return pending;
}

// A ledger temporary is left behind only by a run that died inside a ledger write; the rename that
// would have published it never happened, so it holds nothing the protocol needs. Left in place it
// would be a stray entry of the per-user root that blocks every later run.
Result<> remove_stray_ledger_temporaries(int root_fd, const std::string& root_path,
                                         const std::vector<std::string>& names) {
  bool removed = false;
  for (const std::string& name : names) {
    if (!is_cleanup_ledger_temp_name(name)) continue;
    auto st = fs::stat_at(root_fd, name.c_str());
    if (!st) {
      if (st.error() == ENOENT) continue;
      return std::unexpected(InstallerError::io(base::join_path(root_path, name), st.error()));
    }
    // Only a regular file with a single link, owned by 0:0, is taken for a leftover. Anything else
    // with such a name is passed over without an error.
    if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || st->st_uid != 0 || st->st_gid != 0) continue;
    if (::unlinkat(root_fd, name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(InstallerError::io(base::join_path(root_path, name), errno));
    removed = true;
  }
  return removed ? sync_dir(root_fd, root_path) : Result<>{};
}

}  // namespace

// Each call is a run of its own; progress carries over from an earlier one only through the ledger
// and the names on disk.
Result<> retained_tree_cleanup(std::string_view root_path, std::uint64_t root_dev,
                               std::uint64_t root_ino, std::uint32_t uid, std::uint32_t gid) {
  return RetainedTreeCleanup(root_path, root_dev, root_ino, uid, gid).run();
}

// Handles the ledgers one after another in listing order and returns the original paths of the
// finished roots, or an empty list if there were none. The first failure ends the loop with its
// error alone; the ledgers not yet reached stay for a later call.
Result<std::vector<std::string>> resume_pending_cleanups(std::string_view per_user_root) {
  const std::string root_path(per_user_root);
  std::vector<PendingCleanup> pending;
  {
    auto root = fs::open_at(AT_FDCWD, root_path.c_str(), fs::kDirOpenFlags);
    if (!root) return std::unexpected(InstallerError::io(root_path, root.error()));
    const std::vector<std::string> names = TRY(list_directory_sorted(root->get(), root_path));
    // Comes before the temporaries are removed, so a conflict among the ledgers leaves the
    // directory untouched.
    pending = TRY(collect_pending(root->get(), root_path, names));
    TRY(remove_stray_ledger_temporaries(root->get(), root_path, names));
  }
  std::vector<std::string> finished;
  for (const PendingCleanup& p : pending) {
    TRY(retained_tree_cleanup(p.root_path, p.dev, p.ino, p.uid, p.gid));
    finished.push_back(p.root_path);
  }
  return finished;
}

Result<> delete_transaction_directory(const os::HostLayout& layout, std::uint32_t uid,
                                      std::string_view path, std::uint64_t root_dev,
                                      std::uint64_t root_ino) {
  const std::string per_user_root = per_user_root_path(layout, uid);
  const auto root = base::path_components(per_user_root);
  const auto own = base::path_components(path);
  // Compared by components, not as text. With a root of /r/501, the path /r/501/t passes, while
  // /r/501 itself, /r/501/t/x and /r/5012/t are refused.
  const bool directly_inside = own.size() == root.size() + 1 &&
                               std::equal(root.begin(), root.end(), own.begin()) &&
                               own.back() != "..";
  if (!directly_inside)
    return cleanup_error(std::string(path) + " is outside the package transaction root");
  // `uid` only selects the per-user root; the directory itself must belong to 0:0.
  return retained_tree_cleanup(path, root_dev, root_ino, 0, 0);
}

}  // namespace halcyra::transaction
