// `desktop_install`: makes "/Applications/Halcyra.app" exactly the bundle of a verified archive.
// The canonical name changes only by one exchange (something was there) or one no-replace rename
// (nothing was), each preceded by durable evidence of what was there and followed by a completion
// marker; whatever the exchange swapped out is checked against the snapshot and, if it is not the
// same object, the exchange is undone at once. A re-run after a crash resumes from the evidence.
#pragma once

#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/file_copy.hpp"
#include "os/fs/private_leaf.hpp"
#include "macos/desktop/applications_root.hpp"
#include "macos/desktop/bundle_identity.hpp"
#include "macos/desktop/desktop_host.hpp"
#include "os/sys/syscalls.hpp"
#include "transaction/journal/journal_records.hpp"

namespace halcyra::macos::desktop {

// `archive` is the open verified zip (the root-private staged file): it is hashed through a small
// buffer and copied file to file, never mapped whole nor held on the heap; `archive_sha256` is its
// signed digest. Returns the identity of the bundle at the canonical name: proven in full (tree,
// owner, signature verdicts) before its stage and by its tree and owner in place after the exchange,
// or, on a resumed run, taken in full in place again.
Result<transaction::DesktopInstallIdentity> desktop_install(const DesktopHost& host,
                                                            std::string_view destination,
                                                            os::fs::SourceFile archive,
                                                            std::string_view archive_sha256,
                                                            const os::fs::PrivateDir& backup);

// What the canonical name must hold once a stage is exchanged into place, and the evidence that
// records it: exactly the tree (`tree_digest`: paths, modes, bytes), owned by the console user, that
// was proven before the stage. Publication proves the verified archive's bundle in full (tree,
// owner, signature verdicts) in the root-only work folder first; a rollback proves the tree its own
// archive of the previous bundle held, whatever that bundle's signature says. The signature tools
// are not asked again about the same bytes in place: their verdicts are readings of those bytes.
struct ExchangeTarget {
  std::string_view tree_digest;
  InstallerError mismatch;          // reported, after the undo, when the tree differs
  std::string_view complete_marker;  // evidence leaf written once the exchange stands
  // The publication's proof of the stage's bundle, sealed in the work folder: once the exchange
  // stands, the identity is remembered for the bundle in place when it is still that very tree
  // (remember_desktop_identity), so the launch and the commit show it unchanged by one walk.
  const ProvenBundle* proven = nullptr;
};

// Puts `stage` at the canonical name (swap_stage_in), checks what is now there against `target`,
// syncs "/Applications" and writes the completion marker. Any failure before the marker is durable
// undoes the exchange at once (undo_exchange). Afterwards the swapped-out tree is removed.
Result<> exchange_into_place(const DesktopHost& host, const ApplicationsRoot& root, const Stage& stage,
                             const NamespaceSnapshot& s, const ExchangeTarget& target, const os::fs::PrivateDir& backup);

// The error to report once a change of the canonical name that must not stand was put back by
// the renaming whose outcome is `back`: "/Applications" is synced after a successful put-back, and
// the message says whether the exact previous state is back.
struct UndoWords {
  const char* failed_step;   // the previous state is back and durable
  const char* restore_step;  // it is not, or not durably
  const char* what;          // the operation that failed ("publish")
  const char* restored;      // what was put back ("exact previous Desktop")
};
InstallerError undo_outcome(const ApplicationsRoot& root, const os::sys::SysResult<>& back, const InstallerError& first,
                            const UndoWords& words);

// A removed tree after an exchange: absent is success; a directory is checked with
// validate_desktop_tree and removed; anything else is HostStep "directory_remove"
// "{} is not a real directory".
Result<> remove_swapped_tree(const ApplicationsRoot& root, const Stage& stage);

}  // namespace halcyra::macos::desktop
