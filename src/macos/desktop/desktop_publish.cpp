#include "macos/desktop/desktop_publish.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "base/os_error.hpp"
#include "download/artifact_checks.hpp"
#include "plan/paths.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/private_leaf_stream.hpp"
#include "macos/desktop/archive_check.hpp"
#include "macos/desktop/bundle_identity.hpp"
#include "macos/desktop/bundle_tree.hpp"
#include "macos/desktop/desktop_backup.hpp"
#include "macos/desktop/desktop_evidence.hpp"
#include "macos/desktop/desktop_quit.hpp"
#include "macos/desktop/desktop_rollback.hpp"
#include "macos/desktop/host_tool.hpp"
#include "macos/desktop/work_files.hpp"
#include "os/sys/syscalls.hpp"
#include "os/sys/trace_scope.hpp"

namespace halcyra::macos::desktop {

namespace ev = evidence;
using transaction::DesktopInstallIdentity;
using namespace std::chrono_literals;

namespace {

InstallerError step_error(const char* step, std::string m) { return InstallerError::host_step(step, std::move(m)); }

bool exists_no_follow(const std::string& path) {
  return static_cast<bool>(os::fs::stat_at(AT_FDCWD, path.c_str()));
}


// Archives the bundle now at the canonical name into the backup directory, with its snapshot. The
// bundle is the user's and is trusted for nothing: whatever its signature says (it may have been
// altered, or be altered while ditto reads it), the archive is proven to restore before it becomes
// evidence, and the rollback checks what it restores against the digests taken here.
Result<> back_up_previous(const DesktopHost& host, const WorkDir& work, const NamespaceSnapshot& s,
                          const os::fs::PrivateDir& backup) {
  const std::string canonical = host.canonical_path();
  if (!s.present) return std::unexpected(step_error("desktop_backup_identity", "Desktop disappeared before backup"));
  TRY(os::fs::private_leaf_write(backup, ev::kPreviousNamespace, namespace_text(s), os::fs::LeafMode::data));
  const std::string zip = work / "previous.zip";
  TRY(run_tool("desktop_backup_archive", host.layout.ditto,
               {"-c", "-k", "--sequesterRsrc", "--keepParent", canonical, zip}, 60s));
  const BackupDigest digest = TRY(prove_backup_restorable(host, work));
  TRY(os::fs::private_leaf_write(backup, ev::kPreviousDigest, backup_digest_text(digest), os::fs::LeafMode::data));
  auto fd = TRY(open_tool_output(work.fd(), "previous.zip", zip));
  auto writer = TRY(os::fs::PrivateLeafWriter::begin(backup, ev::kPreviousZip, os::fs::LeafMode::data));
  TRY(writer.append_file(fd.get(), zip));
  TRY(writer.commit());
  return write_marker(backup, ev::kBackupComplete, ev::kComplete);
}

// Step 12: the backup decided by the markers already present.
Result<> ensure_backup(const DesktopHost& host, const WorkDir& work, const NamespaceSnapshot& s,
                       const os::fs::PrivateDir& backup) {
  const bool complete = TRY(evidence_exists(backup, ev::kBackupComplete));
  const bool previous = TRY(evidence_exists(backup, ev::kPreviousZip));
  const bool absent = TRY(evidence_exists(backup, ev::kWasAbsent));
  if (complete && previous) {
    const std::string text = TRY(os::fs::private_leaf_read(backup, ev::kPreviousNamespace, os::fs::LeafMode::data));
    auto recorded = parse_namespace(text);
    if (!s.present || !recorded || !(*recorded == s)) {
      return std::unexpected(step_error("desktop_backup_identity", "canonical Desktop namespace changed after the durable backup"));
    }
    return {};
  }
  if (complete && absent) {
    if (s.present) return std::unexpected(step_error("desktop_backup_identity", "Desktop appeared after the durable absent backup marker"));
    return {};
  }
  if (complete) return std::unexpected(step_error("desktop_backup_identity", "Desktop backup-complete has no previous or absent truth"));
  if (previous || absent) return write_marker(backup, ev::kBackupComplete, ev::kComplete);
  if (!s.present) {
    TRY(write_marker(backup, ev::kWasAbsent, ev::kAbsent));
    return write_marker(backup, ev::kBackupComplete, ev::kComplete);
  }
  return back_up_previous(host, work, s, backup);
}

// The undo of an exchange that must not stand: swap back (something was there) or rename the
// canonical leaf back to the stage (nothing was). Publication and the rollback's restore report alike.
InstallerError undo_exchange(const ApplicationsRoot& root, const ParentInRoot& canonical, const Stage& stage,
                             bool swapped, const InstallerError& first) {
  static constexpr UndoWords kWords{"desktop_publish", "desktop_publish_restore", "publish", "exact previous Desktop"};
  auto back = swapped
      ? os::sys::rename_exchange(root.fd.get(), stage.leaf.c_str(), canonical.fd.get(), canonical.leaf.c_str())
      : os::sys::rename_noreplace(canonical.fd.get(), canonical.leaf.c_str(), root.fd.get(), stage.leaf.c_str());
  return undo_outcome(root, back, first, kWords);
}

// Puts `stage` at the canonical name: an exchange when the snapshot `s` says something is there,
// else a no-replace rename. What the exchange swapped out must be exactly the snapshotted object;
// otherwise the exchange is undone at once and that error returned. Returns the canonical parent.
Result<ParentInRoot> swap_stage_in(const ApplicationsRoot& root, const std::string& canonical, const Stage& stage,
                                   const NamespaceSnapshot& s) {
  ParentInRoot parent = TRY(open_parent_in_root(root, canonical));
  auto renamed = s.present
      ? os::sys::rename_exchange(root.fd.get(), stage.leaf.c_str(), parent.fd.get(), parent.leaf.c_str())
      : os::sys::rename_noreplace(root.fd.get(), stage.leaf.c_str(), parent.fd.get(), parent.leaf.c_str());
  if (!renamed) return std::unexpected(InstallerError::io(canonical, renamed.error()));
  if (s.present) {
    auto out = snapshot_leaf(root.fd.get(), stage.leaf, stage.path);
    if (!out || !(*out == s)) {
      return std::unexpected(undo_exchange(
          root, parent, stage, true,
          step_error("desktop_publish", "canonical Desktop changed after backup and before atomic exchange")));
    }
  }
  return parent;
}

}  // namespace

Result<> exchange_into_place(const DesktopHost& host, const ApplicationsRoot& root, const Stage& stage,
                             const NamespaceSnapshot& s, const ExchangeTarget& target, const os::fs::PrivateDir& backup) {
  const std::string canonical = host.canonical_path();
  const ParentInRoot parent = TRY(swap_stage_in(root, canonical, stage, s));
  // Until the completion marker is durable, nothing may leave the new bundle standing: every
  // failure puts back what the snapshot saw, so the evidence still describes the host.
  const auto undo = [&](const InstallerError& first) {
    return std::unexpected(undo_exchange(root, parent, stage, s.present, first));
  };
  // The bundle's user could reach it from its stage on: what the exchange put at the name is kept
  // only when it is still the proven tree, with its owner.
  auto same = bundle_has_tree(host, canonical, target.tree_digest);
  if (!same) return undo(same.error());
  if (!*same) return undo(target.mismatch);
  if (auto synced = sync_applications(root, canonical); !synced) return undo(synced.error());
  if (auto marked = write_marker(backup, target.complete_marker, ev::kComplete); !marked) return undo(marked.error());
  // Not remembered (a seal that cannot be taken, a tree changed since its proof): the launch takes
  // the identity in full, and reports what it finds.
  if (target.proven) (void)remember_desktop_identity(host, canonical, *target.proven);
  if (s.present) TRY(remove_swapped_tree(root, stage));
  return {};
}

InstallerError undo_outcome(const ApplicationsRoot& root, const os::sys::SysResult<>& back, const InstallerError& first,
                            const UndoWords& words) {
  const std::string head = std::string(words.what) + " failed";
  if (!back) {
    return InstallerError::host_step(words.restore_step, head + ": " + first.message() + "; " + words.restored +
                                                             " restore failed: " + base::os_error_text(back.error()));
  }
  if (auto synced = os::sys::full_sync(root.fd.get()); !synced) {
    return InstallerError::host_step(words.restore_step, head + ": " + first.message() + "; " + words.restored +
                                                             " was restored but namespace sync failed: " +
                                                             base::os_error_text(synced.error()));
  }
  return InstallerError::host_step(words.failed_step, head + " and " + words.restored + " was restored: " + first.message());
}

Result<> remove_swapped_tree(const ApplicationsRoot& root, const Stage& stage) {
  auto st = os::fs::stat_at(root.fd.get(), stage.leaf.c_str());
  if (!st && st.error() == ENOENT) return {};
  if (!st) return std::unexpected(InstallerError::io(stage.path, st.error()));
  if (!S_ISDIR(st->st_mode)) return std::unexpected(step_error("directory_remove", stage.path + " is not a real directory"));
  TRY(validate_desktop_tree(stage.path));
  return remove_tree_at(root.fd.get(), stage.leaf, stage.path);
}

Result<DesktopInstallIdentity> desktop_install(const DesktopHost& host, std::string_view destination,
                                               os::fs::SourceFile archive, std::string_view archive_sha256,
                                               const os::fs::PrivateDir& backup) {
  TRY(download::verify_artifact_sha256_file("Desktop package", archive.fd, archive.path, archive_sha256));
  const std::string canonical = host.canonical_path();
  if (!plan::same_path_components(destination, canonical)) {
    return std::unexpected(step_error("desktop_install", "Desktop destination is not the canonical /Applications path"));
  }
  auto root = TRY(open_applications_root(host));
  TRY(validate_applications_path(canonical, root.path));
  TRY(sweep_leftovers(root));

  if (TRY(evidence_exists(backup, ev::kPublishComplete)) && exists_no_follow(canonical)) {
    const auto recorded = TRY(read_expected_identity(backup, "desktop_install"));
    const auto current = TRY(compute_desktop_identity(host, canonical));
    if (current == recorded) return current;
    return std::unexpected(step_error("desktop_identity", "resumed Desktop does not match the verified archive identity"));
  }

  auto work = TRY(WorkDir::make(root, ".halcyra-desktop-install."));
  TRY(copy_new_file(work.fd(), "verified.zip", work / "verified.zip", archive.fd, std::string(archive.path)));
  TRY(validate_desktop_archive(work / "verified.zip"));
  const std::string bundle = TRY(extract_bundle(host, work, "verified.zip", "candidate", "desktop_extract"));
  TRY(validate_desktop_tree(bundle));
  TRY(apply_desktop_ownership(bundle, host.console_uid, host.console_gid));
  TRY(sync_desktop_tree(bundle));
  const DesktopInstallIdentity n = TRY(compute_desktop_identity(host, bundle));
  // Sealed right after its proof, while only root can reach the work folder.
  const ProvenBundle proven{n, TRY(take_settled_bundle_seal(bundle))};

  if (TRY(evidence_exists(backup, ev::kExpectedIdentity))) {
    if (TRY(read_expected_identity(backup, "desktop_install")) != n) {
      return std::unexpected(step_error("desktop_identity", "verified Desktop archive identity changed across resume"));
    }
  } else {
    TRY(os::fs::private_leaf_write(backup, ev::kExpectedIdentity, identity_text(n), os::fs::LeafMode::data));
  }
  // A bundle that is already exactly N is this transaction's own publish: never back it up. One
  // whose identity cannot be taken (altered by its user, its signature broken) is not N, and is
  // what this install replaces: it is backed up by its bytes like any other. N's identity holds its
  // tree digest, so a bundle of another tree (an upgrade's earlier release) is told apart by that
  // one walk, without asking the signature tools about a bundle this install is about to replace.
  if (exists_no_follow(canonical) && TRY(bundle_has_tree(host, canonical, n.digest))) {
    if (auto current = compute_desktop_identity(host, canonical); current && *current == n) {
      TRY(write_marker(backup, ev::kPublishComplete, ev::kComplete));
      return n;
    }
  }
  const NamespaceSnapshot s = TRY(snapshot_namespace(root, canonical));
  TRY(ensure_backup(host, work, s, backup));
  // The earlier Desktop must not run across the exchange (from a bundle about to go, and in the way
  // of the new one's single instance). Asked after the backup, so a failed backup never stops it.
  if (s.present) TRY(quit_running_desktop(host, backup));
  TRY(write_marker(backup, ev::kPublishIntent, ev::kPublish));
  const Stage stage = TRY(stage_into_applications(root, bundle));
  // The exchange keeps the publication only when the bundle in place, at the canonical name, is
  // still N's tree with its owner: N's identity holds for it, and nothing of ours touches the bundle
  // between that check and the return. The launch and the commit take the identity again, in front
  // of the steps that rely on the bundle after the time its user had: in full, unless the bundle is
  // shown to be the very tree proven here, unchanged since (remember_desktop_identity).
  const os::sys::TraceScope trace("publication");
  TRY(exchange_into_place(host, root, stage, s,
                          {n.digest,
                           step_error("desktop_identity", "installed Desktop does not match the verified archive identity"),
                           ev::kPublishComplete, &proven},
                          backup));
  return n;
}

}  // namespace halcyra::macos::desktop
