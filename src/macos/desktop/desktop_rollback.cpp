#include "macos/desktop/desktop_rollback.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <vector>

#include "base/os_error.hpp"
#include "os/fs/claim_name.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/list_dir.hpp"
#include "macos/desktop/archive_check.hpp"
#include "macos/desktop/bundle_identity.hpp"
#include "macos/desktop/app_tree_digest.hpp"
#include "macos/desktop/bundle_tree.hpp"
#include "macos/desktop/desktop_backup.hpp"
#include "macos/desktop/desktop_evidence.hpp"
#include "macos/desktop/desktop_publish.hpp"
#include "macos/desktop/host_tool.hpp"
#include "macos/desktop/work_files.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::macos::desktop {

namespace ev = evidence;
using transaction::DesktopInstallIdentity;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStep = "desktop_rollback";

InstallerError fail(std::string m) { return InstallerError::host_step(kStep, std::move(m)); }

bool exists_no_follow(const std::string& path) { return static_cast<bool>(os::fs::stat_at(AT_FDCWD, path.c_str())); }

// The identity of the canonical bundle, or none when it cannot be established (an unsigned or
// malformed tree is simply not one of the two generations).
std::optional<DesktopInstallIdentity> identity_or_none(const DesktopHost& host, const std::string& path) {
  auto id = compute_desktop_identity(host, path);
  if (!id) return std::nullopt;
  return *id;
}

InstallerError removal_undo(const ApplicationsRoot& root, const ParentInRoot& parent, const Stage& stage,
                            const InstallerError& first) {
  auto present = os::fs::stat_at(parent.fd.get(), parent.leaf.c_str());
  auto back = present
      ? os::sys::rename_exchange(root.fd.get(), stage.leaf.c_str(), parent.fd.get(), parent.leaf.c_str())
      : os::sys::rename_noreplace(root.fd.get(), stage.leaf.c_str(), parent.fd.get(), parent.leaf.c_str());
  static constexpr UndoWords kWords{"desktop_rollback", "desktop_rollback_restore", "conditional removal",
                                    "exact Desktop"};
  return undo_outcome(root, back, first, kWords);
}

Result<> conditional_removal(const DesktopHost& host, const ApplicationsRoot& root, const Stage& stage,
                             const NamespaceSnapshot& s, const os::fs::PrivateDir& backup) {
  const std::string canonical = host.canonical_path();
  auto parent = TRY(open_parent_in_root(root, canonical));
  auto swapped = os::sys::rename_exchange(root.fd.get(), stage.leaf.c_str(), parent.fd.get(), parent.leaf.c_str());
  if (!swapped) return std::unexpected(InstallerError::io(canonical, swapped.error()));
  auto out = snapshot_leaf(root.fd.get(), stage.leaf, stage.path);
  if (!out || !(*out == s)) {
    return std::unexpected(removal_undo(root, parent, stage, fail("canonical Desktop changed before conditional removal")));
  }
  if (::unlinkat(parent.fd.get(), parent.leaf.c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(removal_undo(root, parent, stage, InstallerError::io(canonical, errno)));
  }
  if (auto synced = sync_applications(root, canonical); !synced) {
    return std::unexpected(removal_undo(root, parent, stage, synced.error()));
  }
  if (auto marked = write_marker(backup, ev::kRollbackComplete, ev::kComplete); !marked) {
    return std::unexpected(removal_undo(root, parent, stage, marked.error()));
  }
  return remove_swapped_tree(root, stage);
}

// An empty root-only directory at the canonical name after a removal's intent is this rollback's
// own placeholder, left by a run cut between the swap and its removal: the target state is
// "absent", and removing an empty directory loses nothing. Without this a re-run would find a
// bundle that is neither generation and stop for good.
Result<bool> remove_own_placeholder(const DesktopHost& host, const ApplicationsRoot& root,
                                    const os::fs::PrivateDir& backup) {
  if (!TRY(evidence_exists(backup, ev::kRollbackIntent))) return false;
  const std::string canonical = host.canonical_path();
  auto parent = TRY(open_parent_in_root(root, canonical));
  auto st = os::fs::stat_at(parent.fd.get(), parent.leaf.c_str());
  if (!st || !S_ISDIR(st->st_mode) || st->st_uid != 0 || (st->st_mode & 07777) != 0700) return false;
  if (::unlinkat(parent.fd.get(), parent.leaf.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return false;
    return std::unexpected(InstallerError::io(canonical, errno));
  }
  TRY(sync_applications(root, canonical));
  return true;
}

// Renames the entry at the canonical name, without replacing anything, to
// "Halcyra.app.foreign-uid{uid}-ino{ino}-{random}" beside it, then syncs /Applications fully.
Result<> move_aside_canonical(const ApplicationsRoot& root, const std::string& canonical) {
  auto parent = TRY(open_parent_in_root(root, canonical));
  auto st = os::fs::stat_at(parent.fd.get(), parent.leaf.c_str());
  if (!st && st.error() == ENOENT) return {};  // the name is already empty
  if (!st) return std::unexpected(InstallerError::io(canonical, st.error()));
  os::fs::MovedAside moved{canonical, canonical, st->st_uid, static_cast<std::uint64_t>(st->st_ino)};
  const int err = os::fs::rename_foreign_aside(parent.fd.get(), root.path, parent.leaf, parent.leaf, moved);
  if (err != 0) {
    return std::unexpected(InstallerError::io(canonical, err));
  }
  return sync_applications(root, canonical);
}

// The digests the backup was proven with. A backup made before they were recorded is trusted by
// its own extraction, as it always was: the archive is root's, in the root-private backup folder.
Result<std::optional<BackupDigest>> recorded_digest(const os::fs::PrivateDir& backup) {
  if (!TRY(evidence_exists(backup, ev::kPreviousDigest))) return std::nullopt;
  const std::string text = TRY(os::fs::private_leaf_read(backup, ev::kPreviousDigest, os::fs::LeafMode::data));
  auto parsed = parse_backup_digest(text);
  if (!parsed) return std::unexpected(fail("invalid Desktop backup digest: " + parsed.error().text));
  return *parsed;
}

// Puts back exactly the bundle the backup archived, checked against the digests taken of it when it
// was made: the archive's bytes and the tree it expands into. The previous bundle's signature is not
// asked for: it was the user's bundle, perhaps altered or damaged, and exactly that goes back.
Result<> restore_previous(const DesktopHost& host, const ApplicationsRoot& root, const DesktopInstallIdentity& i,
                          const os::fs::PrivateDir& backup) {
  const std::string canonical = host.canonical_path();
  const std::optional<BackupDigest> recorded = TRY(recorded_digest(backup));
  auto work = TRY(WorkDir::make(root, ".halcyra-desktop-rollback."));
  {
    auto zip = TRY(os::fs::private_leaf_open(backup, ev::kPreviousZip, os::fs::LeafAccess::read_only, os::fs::LeafMode::data));
    TRY(copy_new_file(work.fd(), "previous.zip", work / "previous.zip", zip.get(), backup.leaf_path(ev::kPreviousZip)));
  }
  if (recorded) {
    auto fd = TRY(open_tool_output(work.fd(), "previous.zip", work / "previous.zip"));
    auto sha = os::fs::sha256_fd(fd.get());
    if (!sha) return std::unexpected(InstallerError::io(work / "previous.zip", sha.error()));
    if (*sha != recorded->archive_sha256) return std::unexpected(fail("Desktop backup archive does not match its recorded digest"));
  }
  TRY(validate_desktop_archive(work / "previous.zip", ArchiveKind::own_backup));
  const std::string bundle = TRY(extract_bundle(host, work, "previous.zip", "extract", "desktop_rollback_extract"));
  TRY(validate_desktop_tree(bundle));
  // Zip archives do not reliably carry owners: the restored bundle gets the console user's, as
  // every bundle this installer publishes does.
  TRY(apply_desktop_ownership(bundle, host.console_uid, host.console_gid));
  // The extracted tree is made durable before the exchange publishes it: a power cut after the
  // rollback reports completion must not bring back a bundle whose files were never written out.
  TRY(sync_desktop_tree(bundle));
  const std::string p = TRY(desktop_app_tree_digest(bundle));
  if (recorded && p != recorded->app_tree_digest) {
    return std::unexpected(fail("restored Desktop identity differs from durable backup"));
  }
  const bool present = exists_no_follow(canonical);
  if (present && TRY(bundle_has_tree(host, canonical, p))) return write_marker(backup, ev::kRollbackComplete, ev::kComplete);
  // What the exchange below may take out of the name: the bundle this transaction published, the
  // same object seen before its identity was taken and after, or nothing at all. Whatever else is
  // there is its user's: a bundle they changed (a file added or removed) or one of their own.
  // Refusing would leave a transaction no run can finish, and exchanging it out would throw their
  // bundle away: it is moved aside whole, never followed or opened, and the earlier bundle goes into
  // the empty name, by a rename that replaces nothing (what appears there meanwhile stops it). A
  // cut after the move finds the name empty and carries on here.
  NamespaceSnapshot s;
  if (present) {
    const auto before = snapshot_namespace(root, canonical);
    const auto current = identity_or_none(host, canonical);
    const auto after = snapshot_namespace(root, canonical);
    if (before && after && *before == *after && before->present && current && *current == i) {
      s = *before;
    } else {
      TRY(move_aside_canonical(root, canonical));
    }
  }
  TRY(write_marker(backup, ev::kRollbackIntent, ev::kRollback));
  const Stage stage = TRY(stage_into_applications(root, bundle));
  return exchange_into_place(host, root, stage, s,
                             {p, fail("restored Desktop identity differs from durable backup"),
                              ev::kRollbackComplete},
                             backup);
}

Result<> remove_installed(const DesktopHost& host, const ApplicationsRoot& root, const DesktopInstallIdentity& i,
                          const os::fs::PrivateDir& backup) {
  if (!TRY(evidence_exists(backup, ev::kWasAbsent))) {
    return std::unexpected(fail("backup-complete has no previous archive or absent marker"));
  }
  auto marker = os::fs::private_leaf_read(backup, ev::kWasAbsent, os::fs::LeafMode::data);
  if (!marker || *marker != ev::kAbsent) return std::unexpected(fail("invalid absent marker"));
  const std::string canonical = host.canonical_path();
  if (TRY(remove_own_placeholder(host, root, backup)) || !exists_no_follow(canonical)) {
    return write_marker(backup, ev::kRollbackComplete, ev::kComplete);
  }
  const auto current = identity_or_none(host, canonical);
  if (!current || !(*current == i)) {
    // Not the bundle this transaction published: its user changed it since (a file added or
    // removed, a bundle of their own put at the name). Deleting it would delete what is theirs, and
    // refusing would leave a transaction that no run can finish: it is moved aside whole, never
    // followed or opened, under a name recording its owner and inode, and the name is empty again
    // as before the install. A cut after the move finds the name empty and ends here.
    TRY(move_aside_canonical(root, canonical));
    return write_marker(backup, ev::kRollbackComplete, ev::kComplete);
  }
  const NamespaceSnapshot s = TRY(snapshot_namespace(root, canonical));
  if (!s.present) return std::unexpected(fail("Desktop disappeared before removal"));
  auto work = TRY(WorkDir::make(root, ".halcyra-desktop-remove."));
  TRY(make_private_subdir(work.fd(), "placeholder.app", work / "placeholder.app"));
  TRY(write_marker(backup, ev::kRollbackIntent, ev::kRollback));
  const Stage stage = TRY(stage_into_applications(root, work / "placeholder.app"));
  return conditional_removal(host, root, stage, s, backup);
}

}  // namespace

Result<> sweep_leftovers(const ApplicationsRoot& root) {
  static constexpr std::array<std::string_view, 4> kPrefixes{
      ".halcyra-desktop-publish.", ".halcyra-desktop-install.", ".halcyra-desktop-rollback.",
      ".halcyra-desktop-remove."};
  auto listed = os::fs::list_dir_at(root.fd.get());
  if (!listed) return std::unexpected(InstallerError::io(root.path, listed.error()));
  std::vector<std::string> names;
  for (std::string& n : *listed) {
    for (auto prefix : kPrefixes) {
      if (std::string_view(n).starts_with(prefix)) names.push_back(n);
    }
  }
  for (const auto& n : names) {
    auto st = os::fs::stat_at(root.fd.get(), n.c_str());
    if (!st || !S_ISDIR(st->st_mode)) continue;
    TRY(remove_tree_at(root.fd.get(), n, root.path + "/" + n));
  }
  if (!names.empty()) TRY(sync_applications(root, root.path));
  return {};
}

Result<> desktop_rollback(const DesktopHost& host, const os::fs::PrivateDir& backup) {
  auto root = TRY(open_applications_root(host));
  TRY(validate_applications_path(host.canonical_path(), root.path));
  TRY(sweep_leftovers(root));
  // The canonical name is exchanged only after "desktop.backup-complete" is durable. Without it
  // the name was never touched, whatever part of the backup a cut run left: refusing here would
  // strand a transaction cut between the archive and its completion marker for good.
  if (!TRY(evidence_exists(backup, ev::kBackupComplete))) return {};
  const DesktopInstallIdentity i = TRY(read_expected_identity(backup, kStep));
  if (TRY(evidence_exists(backup, ev::kPreviousZip))) return restore_previous(host, root, i, backup);
  return remove_installed(host, root, i, backup);
}

}  // namespace halcyra::macos::desktop
