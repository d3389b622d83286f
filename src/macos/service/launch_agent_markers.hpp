// The durable record of what the old LaunchAgent "ai.halcyra.agentd" was before the takeover, and
// how far the takeover got: private leaves in the transaction's backup directory, only ever added.
// A rollback in a later process decides from these alone (and the live launchd state), so every
// reader checks the exact contents and the consistency of the set; anything unexpected is refused
// rather than guessed at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"

namespace halcyra::macos {

namespace leaf {
inline constexpr std::string_view kPrevious = "launch-agent.previous";
inline constexpr std::string_view kPreviousMode = "launch-agent.previous-mode";
inline constexpr std::string_view kWasAbsent = "launch-agent.was-absent";
inline constexpr std::string_view kWasLoaded = "launch-agent.was-loaded";
inline constexpr std::string_view kWasUnloaded = "launch-agent.was-unloaded";
inline constexpr std::string_view kWasEnabled = "launch-agent.was-enabled";
inline constexpr std::string_view kWasDisabled = "launch-agent.was-disabled";
inline constexpr std::string_view kBackupComplete = "launch-agent.backup-complete";
inline constexpr std::string_view kTakeoverIntent = "launch-agent.takeover-intent";
inline constexpr std::string_view kBootoutIntent = "launch-agent.bootout-intent";
inline constexpr std::string_view kTakeoverComplete = "launch-agent.takeover-complete";
inline constexpr std::string_view kRetirementComplete = "launch-agent.retirement-complete";
}  // namespace leaf

// The seven leaves of a backup before its completion marker.
inline constexpr std::string_view kBackupLeaves[] = {leaf::kPrevious,   leaf::kPreviousMode, leaf::kWasAbsent,
                                                     leaf::kWasLoaded,  leaf::kWasUnloaded,  leaf::kWasEnabled,
                                                     leaf::kWasDisabled};

struct LaunchAgentBackup {
  bool plist_present = false;
  bool was_loaded = false;
  bool was_disabled = false;
};

enum class TakeoverState : std::uint8_t { None, Incomplete, Complete };

// The leaf holds exactly `content`; otherwise HostStep ("service_backup_metadata", "{leaf} has
// invalid contents"). A missing or untrustworthy leaf fails as the private-leaf read does.
Result<> expect_marker(const os::fs::PrivateDir& dir, std::string_view name, std::string_view content);

// Exactly one of the two exists (HostStep ("service_backup_metadata", "exactly one of {a} and {b}
// is required")) and holds its content; true when it is `a`.
Result<bool> exactly_one_marker(const os::fs::PrivateDir& dir, std::string_view a, std::string_view a_content,
                                std::string_view b, std::string_view b_content);

// A saved permission text: UTF-8, trimmed, base 8 with an optional "+"; only 0600 and 0644 are
// accepted. Failures are HostStep ("service_rollback_mode", ...): the decoder's or the number
// parser's message, or "unsupported saved LaunchAgent mode {mode}" (four octal digits).
Result<std::uint32_t> parse_saved_mode(std::string_view bytes);

// The snapshot read back from a complete backup, checked for consistency.
Result<LaunchAgentBackup> backup_record(const os::fs::PrivateDir& dir);

// How far the takeover got (failures use step "service_rollback_metadata").
Result<TakeoverState> takeover_state(const os::fs::PrivateDir& dir);

// Writes a marker with private_leaf_write; a failure sets `durable_write_failed`.
Result<> write_marker(const os::fs::PrivateDir& dir, std::string_view name, std::string_view content,
                      bool& durable_write_failed);

}  // namespace halcyra::macos
