// The takeover of the old per-user LaunchAgent "ai.halcyra.agentd" by the freshly installed agentd,
// and its marker-driven rollback. Before any launchd change the old state (plist bytes and mode,
// loaded, disabled) is recorded durably and compared again right before the takeover; every bootout
// is preceded by an intent marker; the rollback works only from the markers and the live launchd
// state, so a later process can finish it after a kill at any point.
#pragma once

#include <optional>
#include <string>

#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"
#include "macos/service/launch_agent_markers.hpp"
#include "macos/service/service_scope.hpp"

namespace halcyra::macos {

struct OldPlist {
  std::string bytes;
  std::uint32_t mode = 0;
};

// Records the snapshot (skipped when "launch-agent.backup-complete" exists).
Result<> launch_agent_backup(const ServiceScope& scope, const os::fs::PrivateDir& dir, const std::optional<OldPlist>& old);

// Whether the plist on disk is exactly the snapshot (bytes and mode, or absent).
Result<bool> launch_agent_matches_backup(const ServiceScope& scope, const os::fs::PrivateDir& dir);

// Boots the old label out (after the race check), switches the adopted runtime when one is in play,
// disables the old label and retires the previous runtime.
Result<> launch_agent_takeover(const ServiceScope& scope, const os::fs::PrivateDir& dir, bool switch_in_play);

// The whole service change after the new agentd is in place at `agentd_path`.
Result<> service_install(const ServiceScope& scope, const std::string& agentd_path, const os::fs::PrivateDir& dir);

// Restores exactly the snapshot, whatever point the install reached. With the durable-write-failed
// flag set, the outcome is reported as "service_rollback_durability".
Result<> service_rollback(const ServiceScope& scope, const std::string& agentd_path, const os::fs::PrivateDir& dir);

}  // namespace halcyra::macos
