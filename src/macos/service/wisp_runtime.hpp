// The switch of an adopted Wisp from the previous shared runtime to its own LaunchAgent
// "ai.halcyra.agentd.{wisp id}": prepared (roster validated, everything it changes saved, the
// replacement plist written), activated after the old service is gone (bootstrapped, proven
// healthy, recorded in the roster), and rolled back from the saved copies. Each step is bracketed
// by durable markers ("adopted-runtime.*") so that a later process can finish or undo it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"
#include "macos/service/service_scope.hpp"

namespace halcyra::macos {

namespace leaf {
inline constexpr std::string_view kRegistryPrevious = "adopted-runtime.registry-previous";
inline constexpr std::string_view kPlistWasAbsent = "adopted-runtime.plist-was-absent";
inline constexpr std::string_view kPlistPrevious = "adopted-runtime.plist-previous";
inline constexpr std::string_view kPlistPreviousMode = "adopted-runtime.plist-previous-mode";
inline constexpr std::string_view kTransition = "adopted-runtime.transition";
inline constexpr std::string_view kPrepared = "adopted-runtime.prepared";
inline constexpr std::string_view kActivated = "adopted-runtime.activated";
// The Wisp's own runtime already ran before this run (an earlier run switched it): activation
// restarts it onto the new binary and a rollback starts it again from the restored definition.
inline constexpr std::string_view kWasRunning = "adopted-runtime.was-running";
// The exact roster bytes the activation writes, saved before it writes them: a rollback puts the
// saved roster back only over these (or the saved bytes themselves), never over a later edit.
inline constexpr std::string_view kRegistryWritten = "adopted-runtime.registry-written";
}  // namespace leaf

struct AdoptedRuntimeTransition {
  std::string wisp_id;
  std::string display_name;
  std::string data_dir;
  std::string ipc_transport;  // "uds" or "tcp"
  std::string ipc_endpoint;
  std::string service_label;     // "ai.halcyra.agentd.{wisp_id}"
  std::string service_manifest;  // "{home}/Library/LaunchAgents/{service_label}.plist"

  bool operator==(const AdoptedRuntimeTransition&) const = default;
};

// The switch the roster text (`~/.halcyra/wisps.json`, the user's own file) asks for the adopted
// Wisp `id` in the home `home`: schema 2, `id` its default, an active record whose data lies inside
// the home and whose label is safe. Failures use step "adopted_runtime_prepare".
Result<AdoptedRuntimeTransition> transition_from_roster(std::string_view roster, const std::string& id,
                                                        const std::string& home);

// Compact JSON with the seven members in order; HostStep ("adopted_runtime_prepare", "the Wisp
// runtime transition could not be saved") for text that is not UTF-8.
Result<std::string> serialize_transition(const AdoptedRuntimeTransition& t);
// HostStep ("adopted_runtime_transition", "saved Wisp runtime transition is unreadable") for any
// failure, a missing or repeated member included.
Result<AdoptedRuntimeTransition> load_adopted_runtime_transition(const os::fs::PrivateDir& dir);
Result<AdoptedRuntimeTransition> parse_adopted_runtime_transition(std::string_view text);

// The replacement runtime's plist text. `idle_stop_override` is true when the installer's own
// environment sets HALCYRA_WISP_IDLE_STOP_SECS to non-blank UTF-8 (the variable is then left out).
std::string render_wisp_runtime_plist(const AdoptedRuntimeTransition& t, const std::string& agentd_path,
                                      const std::string& home, const std::string& user, bool idle_stop_override);
// Whether this process's environment overrides the idle stop.
bool idle_stop_overridden();

// Whether a switch is in play. Failures use step "adopted_runtime_prepare".
Result<bool> adopted_runtime_prepare(const ServiceScope& scope, const os::fs::PrivateDir& dir);
// Failures use step "adopted_runtime_activate" (and those of the bootstrap and the health check).
Result<> adopted_runtime_activate(const ServiceScope& scope, const os::fs::PrivateDir& dir);
// Purges the replacement job, restores its plist and the roster from the saved copies; when the
// Wisp's own runtime ran before the run, bootstraps it again from the restored plist and proves it
// runs the restored binary (a crash loop is RestoredButUnhealthy).
Result<> adopted_runtime_rollback(const ServiceScope& scope, const os::fs::PrivateDir& dir);
// After an activated switch: the roster's active record of the Wisp must still name the
// replacement label as managed, else HostStep ("adopted_runtime_activate", "the adopted Wisp
// disappeared during the runtime switch"). Nothing to check without an activated switch.
Result<> adopted_runtime_confirm(const ServiceScope& scope, const os::fs::PrivateDir& dir);

}  // namespace halcyra::macos
