// `desktop_validate`: the Desktop already at the canonical path is the one the installed-via record
// names, so that a run may keep it without reinstalling.
#pragma once

#include <string_view>

#include "errors/installer_error.hpp"
#include "plan/installed_via.hpp"
#include "macos/desktop/desktop_host.hpp"

namespace halcyra::macos::desktop {

// Step "desktop_validate": the record's first Desktop entry is at `desktop_path`, records an
// app_tree_v1 digest, and the canonical bundle (ownership and signature verdicts included) has
// exactly that digest.
Result<> desktop_validate(const DesktopHost& host, std::string_view desktop_path, const plan::InstalledVia& existing);

}  // namespace halcyra::macos::desktop
