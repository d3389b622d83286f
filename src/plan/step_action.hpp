// The actions a plan's steps name, and the one table of their texts. The texts are what a printed
// plan and a stored journal carry; everywhere else the enumeration is compared, so that a misspelt
// name is a compile error rather than a check that never matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halcyra::plan {

enum class StepAction : std::uint8_t {
  DetectExistingInstall,
  VerifyManifestSignature,
  ResolvePlatform,
  DownloadArtifact,
  VerifyDesktopCodesign,
  InstallAgentd,
  UpgradeAgentd,
  InstallService,
  RestartService,
  RepairService,
  RetireLegacyService,
  InstallDesktop,
  HealthCheck,
  WriteInstalledViaManifest,
  LaunchDesktop,
  RollbackRemovePartialDesktop,
  RollbackRestoreAgentd,
  RollbackRestoreLegacyService,
  ReadInstalledViaManifest,
  LocateManagedAgentd,
  CheckAgentdVersion,
  DelegateCanonicalUninstall,
};

std::string_view to_text(StepAction action);
// None when the text names no action.
std::optional<StepAction> parse_step_action(std::string_view text);

// One of the nine actions that change the host and that a journal may list as planned.
bool is_mutating(StepAction action);

// The agentd swap, named install_agentd on a host without agentd and upgrade_agentd otherwise.
bool is_agentd_swap(StepAction action);

}  // namespace halcyra::plan
