// `desktop_install`: makes "/Applications/Halcyra.app" exactly the bundle of a verified archive.
// The canonical name changes only by one exchange (something was there) or one no-replace rename
// (nothing was), each preceded by durable evidence of what was there and followed by a completion
// marker; whatever the exchange swapped out is checked against the snapshot and, if it is not the
// same object, the exchange is undone at once. A re-run after a crash resumes from the evidence.
#pragma once

#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "platform/fs/private_leaf.hpp"
#include "platform/macos/desktop/applications_root.hpp"
#include "platform/macos/desktop/desktop_host.hpp"
#include "transaction/journal_records.hpp"

namespace halcyra::platform::macos::desktop {

// `archive` is the verified zip (typically a read-only mapping of the staged file: it is written
// out in blocks and never copied onto the heap); `archive_sha256` its signed digest.
Result<transaction::DesktopInstallIdentity> desktop_install(const DesktopHost& host,
                                                            std::string_view destination,
                                                            std::string_view archive,
                                                            std::string_view archive_sha256,
                                                            const fs::PrivateDir& backup);

// A removed tree after an exchange: absent is success; a directory is checked with
// validate_desktop_tree and removed; anything else is HostStep "directory_remove"
// "{} is not a real directory".
Result<> remove_swapped_tree(const ApplicationsRoot& root, const Stage& stage);

// The undo of an exchange that must not stand: swap back (S present) or rename the canonical leaf
// back to the stage (S absent), then sync "/Applications". Returns the error to report, whose
// message says whether the exact previous state is back. `labels` are the step labels and message
// stems of the caller (publish or rollback).
struct UndoWords {
  const char* failed_step;    // "desktop_publish"
  const char* restore_step;   // "desktop_publish_restore"
  const char* what;           // "publish"
  const char* restored;       // "exact previous Desktop"
};
InstallerError undo_exchange(const ApplicationsRoot& root, const ParentInRoot& canonical,
                             const Stage& stage, bool swapped, const InstallerError& first,
                             const UndoWords& words);
// The words of both publication and the rollback's restore, which report alike.
inline constexpr UndoWords kPublishUndoWords{"desktop_publish", "desktop_publish_restore", "publish",
                                             "exact previous Desktop"};

// Puts `stage` at the canonical name: an exchange when the snapshot `s` says something is there,
// else a no-replace rename. What the exchange swapped out must be exactly the snapshotted object;
// otherwise the exchange is undone at once and that error returned. Returns the canonical parent.
Result<ParentInRoot> swap_stage_in(const ApplicationsRoot& root, const std::string& canonical, const Stage& stage,
                                   const NamespaceSnapshot& s, const UndoWords& words);

}  // namespace halcyra::platform::macos::desktop
