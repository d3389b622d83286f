// The plan: the ordered steps of an install, repair or uninstall, with the resolved platform, the
// managed paths, a summary of any existing installation and the warnings. A dry run prints it; the
// package transaction executes it and marks its mutating steps as executed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"
#include "plan/installed_via.hpp"
#include "plan/step_action.hpp"
#include "plan/version.hpp"

namespace halcyra::plan {

inline constexpr std::string_view kInstallerName = "halcyra-installer-core";

enum class PlanMode : std::uint8_t { Install, Repair, Uninstall };
std::string_view to_text(PlanMode mode);
// None when the text names no mode.
std::optional<PlanMode> parse_plan_mode(std::string_view text);

enum class AgentdDisposition : std::uint8_t { UninstallDelegate, Repair, FreshInstall, Upgrade, Reinstall };
std::string_view to_text(AgentdDisposition disposition);

struct PlanStep {
  std::uint32_t id = 0;
  StepAction action = StepAction::DetectExistingInstall;
  std::optional<std::string> component;
  std::string detail;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::optional<std::string> sig_url;
  std::vector<std::string> verify;  // "sha256", "ed25519-detached"
  std::optional<std::string> dest;  // host path bytes
  bool mutates_host = false;
  bool executed = false;
};

// Every path is the bytes of an absolute host path.
struct ManagedPaths {
  std::string agentd_bin;
  std::string desktop_app;
  std::string installed_via_manifest;
  std::string agentd_path_pointer;
  std::optional<std::string> service_manifest;  // never set on macOS
};

// Reserved for hosts whose agentd runs as a shared per-user service; never set on macOS.
struct ServiceModel {
  std::string manager;  // "launchd_user", "systemd_user", "windows_scheduled_task"
  std::string scope;    // "system", "user"
  std::string label;
  std::string manifest_path;
};

struct ExistingInstall {
  std::string source;  // "installed-via:{path}"
  std::uint32_t format_version = 0;
  std::optional<std::string> agentd_version;
  bool desktop_installed = false;
  ServiceState service_state = ServiceState::Unknown;
  AgentdDisposition agentd_disposition = AgentdDisposition::FreshInstall;
  std::optional<VersionRelation> version_relation;
  bool rollback_planned = false;
  // Not printed.
  bool newer_schema = false;
  std::optional<std::string> agentd_path;
};

// The summary of an installed-via record read from `record_path` (disposition, relation and
// rollback flag are decided by build_plan).
ExistingInstall summarize_existing(std::string_view record_path, const InstalledVia& record);

struct ManifestSummary {
  std::string source;  // "local-file:{path}", "trusted-stdin", "none"
  std::optional<std::string> version;
  manifest::SignatureStatus signature_status = manifest::SignatureStatus::absent;
  bool signature_verified = false;
  bool pinned_key = false;
};

struct PlatformSummary {
  std::string host_os;
  std::string host_arch;
  std::string installer_target;
  std::string agentd_target;
  std::string desktop_target;
  std::optional<std::string> desktop_kind;
  std::string service_scope;  // "system" or "user"
  std::optional<ServiceModel> service;
};

struct Plan {
  std::string installer;
  std::string installer_version;
  PlanMode mode = PlanMode::Install;
  bool dry_run = true;
  ManifestSummary manifest;
  PlatformSummary platform;
  ManagedPaths managed_paths;
  std::string staging_dir;
  std::optional<ExistingInstall> existing;
  std::vector<PlanStep> steps;
  std::vector<PlanStep> rollback;
  std::optional<InstalledVia> installed_via_preview;
  std::vector<std::string> warnings;
};

struct PlanInputs {
  std::string_view installer = kInstallerName;
  std::string source_label;
  const manifest::Manifest* manifest = nullptr;  // required
  manifest::SignatureStatus signature_status = manifest::SignatureStatus::absent;
  bool pinned_key = false;
  PlanMode mode = PlanMode::Install;
  bool no_mutation = true;
  std::optional<std::string> target_override;
  // The invoking user's managed paths, and in package mode the console user's (which win).
  ManagedPaths managed_paths;
  std::optional<ManagedPaths> console_user_paths;
  std::optional<ExistingInstall> existing;
  // The process's temporary directory (resolve_temp_dir); the plan only names a folder in it.
  std::string temp_dir;
};

// Builds the plan of one run. Failures: NoIntegratedInstaller (install without an integrated
// platform entry), ArtifactNotFound (no agentd artifact or no usable Desktop entry),
// VersionCompare (installed or release version unreadable, exit status 2).
Result<Plan> build_plan(const PlanInputs& inputs);

// Marks every mutating step of `steps` executed (never the rollback list).
void mark_executed(Plan& plan);

// The file name a download is staged under: the piece after the URL's last "/", cut at the first
// "?" or "#"; "artifact" when nothing is left (a URL ending in "/" included), when it is "." or
// "..", or when the URL has no path (the piece would come from its host and user information).
std::string download_file_name(std::string_view url);

}  // namespace halcyra::plan
