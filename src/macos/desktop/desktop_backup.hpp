// The archive of the Desktop that an install replaces, and the proof that it restores. The earlier
// bundle belongs to the console user, who may have opened it (the Finder marks it), downloaded it
// (it carries a quarantine), altered it or broken its signature, and may even change it while it is
// archived: a rollback must still put back exactly what was archived. So the backup is trusted by
// the digests taken of it here, never by a seal the user could break, and an archive that would not
// restore stops the install before anything is published.
#pragma once

#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "macos/desktop/applications_root.hpp"
#include "macos/desktop/archive_check.hpp"
#include "macos/desktop/desktop_evidence.hpp"
#include "macos/desktop/desktop_host.hpp"

namespace halcyra::macos::desktop {

// Extracts the zip `zip` of the work directory into its new root-private folder `folder` with
// ditto (label `step`) and proves that it expanded into exactly one folder "Halcyra.app" (else
// HostStep `step` "Desktop archive must contain exactly Halcyra.app"). Returns the bundle's path.
Result<std::string> extract_bundle(const DesktopHost& host, const WorkDir& work, std::string_view zip,
                                   std::string_view folder, std::string_view step);

// Proves the archive "previous.zip" of the work directory restorable, as the rollback will restore
// it: the backup's archive check, extraction, the tree rules and the app-tree digest. Any failure
// is HostStep "desktop_backup_archive" "the earlier Desktop cannot be restored from its backup: {}".
Result<BackupDigest> prove_backup_restorable(const DesktopHost& host, const WorkDir& work);

// Whether the bundle at `path` is exactly the tree of `app_tree_digest`, owned by the console user.
// A tree that breaks the tree rules or belongs to someone else is simply not it (false).
Result<bool> bundle_has_tree(const DesktopHost& host, const std::string& path, std::string_view app_tree_digest);

}  // namespace halcyra::macos::desktop
