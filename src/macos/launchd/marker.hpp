// Durable intent markers: private leaves written once, before a launchd change that a rollback in
// a later process must know about, and never rewritten with other content.
#pragma once

#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"

namespace halcyra::macos {

// Writes `leaf` (mode 0600) with exactly `content`, or accepts it when it already holds exactly
// that; other contents fail with HostStep ("service_backup_metadata", "{leaf} has invalid
// contents"). A failed write sets `durable_write_failed` and is returned.
Result<> write_marker_once(const os::fs::PrivateDir& dir, std::string_view leaf, std::string_view content,
                           bool& durable_write_failed);

}  // namespace halcyra::macos
