// `desktop_rollback`: puts back exactly what the canonical name held before `desktop_install` —
// the previous bundle as archived, by one exchange, or nothing, by swapping in an empty placeholder
// and removing it — deciding only from the durable evidence and the identity of what is there now.
// A bundle at the name that is neither generation is its user's, and is moved aside whole first.
#pragma once

#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"
#include "macos/desktop/applications_root.hpp"
#include "macos/desktop/desktop_host.hpp"

namespace halcyra::macos::desktop {

Result<> desktop_rollback(const DesktopHost& host, const os::fs::PrivateDir& backup);

// Removes what an interrupted earlier call left in "/Applications": work directories and publish
// stages of this installer (directories only). Every such name holds a copy that the evidence can
// rebuild (candidate, extraction, placeholder) or a bundle already archived or being discarded.
Result<> sweep_leftovers(const ApplicationsRoot& root);

}  // namespace halcyra::macos::desktop
