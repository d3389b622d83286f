/*
 * Holds the text name and the mutating flag of every step action in one table, so the conversions
 * in both directions and the mutation test cannot drift apart. Lookup by action is a direct index,
 * which is correct only while rows follow the enumeration; compile-time checks enforce that.
 */
#include "plan/step_action.hpp"

#include <algorithm>
#include <array>

namespace halcyra::plan {
namespace {

// The mutating flag belongs to the action itself. It is separate from PlanStep::mutates_host,
// which the planner sets on each step it builds.
struct ActionName {
  StepAction action;
  std::string_view text;
  bool mutating;
};

// Indexed by the enumeration's value (checked below).
constexpr std::array<ActionName, 22> kActions = {{
    {StepAction::DetectExistingInstall, "detect_existing_install", false},
    {StepAction::VerifyManifestSignature, "verify_manifest_signature", false},
    {StepAction::ResolvePlatform, "resolve_platform", false},
    {StepAction::DownloadArtifact, "download_artifact", false},
    {StepAction::VerifyDesktopCodesign, "verify_desktop_codesign", false},
    {StepAction::InstallAgentd, "install_agentd", true},
    {StepAction::UpgradeAgentd, "upgrade_agentd", true},
    {StepAction::InstallService, "install_service", true},
    {StepAction::RestartService, "restart_service", true},
    {StepAction::RepairService, "repair_service", true},
    {StepAction::RetireLegacyService, "retire_legacy_service", true},
    {StepAction::InstallDesktop, "install_desktop", true},
    {StepAction::HealthCheck, "health_check", false},
    {StepAction::WriteInstalledViaManifest, "write_installed_via_manifest", true},
    {StepAction::LaunchDesktop, "launch_desktop", true},
    {StepAction::RollbackRemovePartialDesktop, "rollback_remove_partial_desktop", false},
    {StepAction::RollbackRestoreAgentd, "rollback_restore_agentd", false},
    {StepAction::RollbackRestoreLegacyService, "rollback_restore_legacy_service", false},
    {StepAction::ReadInstalledViaManifest, "read_installed_via_manifest", false},
    {StepAction::LocateManagedAgentd, "locate_managed_agentd", false},
    {StepAction::CheckAgentdVersion, "check_agentd_version", false},
    {StepAction::DelegateCanonicalUninstall, "delegate_canonical_uninstall", false},
}};

// Compares each row's position with its action's value. If the rows for InstallAgentd (5) and
// UpgradeAgentd (6) were swapped, index 5 would hold value 6 and the build would stop.
constexpr bool indexed_by_value() {
  for (std::size_t i = 0; i < kActions.size(); ++i) {
    if (static_cast<std::size_t>(kActions[i].action) != i) return false;
  }
  // Ties the table's length to the last enumerator. When an action is appended to the enumeration,
  // name the new last one here.
  return static_cast<std::size_t>(StepAction::DelegateCanonicalUninstall) + 1 == kActions.size();
}
static_assert(indexed_by_value(), "the action table must list every action once, in enumeration order");
static_assert(std::ranges::count_if(kActions, &ActionName::mutating) == 9,
              "a journal may plan exactly nine host mutations");

// No range check: the action must be a real enumerator, not an arbitrary cast integer.
const ActionName& entry(StepAction action) { return kActions[static_cast<std::size_t>(action)]; }

}  // namespace

std::string_view to_text(StepAction action) { return entry(action).text; }

// A linear search for the exact, case-sensitive name. Unknown text gives nullopt, so the caller
// decides how to treat it.
std::optional<StepAction> parse_step_action(std::string_view text) {
  const auto it = std::ranges::find(kActions, text, &ActionName::text);
  if (it == kActions.end()) return std::nullopt;
  return it->action;
}

bool is_mutating(StepAction action) { return entry(action).mutating; }

bool is_agentd_swap(StepAction action) {
  return action == StepAction::InstallAgentd || action == StepAction::UpgradeAgentd;
}

}  // namespace halcyra::plan
