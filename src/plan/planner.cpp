/*
 * Turns a release manifest, the host's paths and an optional record of a prior install into a
 * Plan, a list of described steps; nothing is downloaded or changed here. build_plan drives the
 * work: it fills the platform and path fields, picks a disposition from the mode and versions,
 * then hands the half-built plan to one step builder per mode. The builders read those fields, so
 * they must be set first. Ids and the summary of the existing install are completed last, once the
 * step and rollback lists exist. After a real run, mark_executed updates the same plan.
 */
#include "plan/plan.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "halcyra/build_config.hpp"
#include "manifest/targets.hpp"

namespace halcyra::plan {
namespace {

using manifest::SignatureStatus;

constexpr std::string_view kInstallModeRecorded = "desktop_agentd_integrated";
constexpr std::string_view kDigestKindAppTree = "app_tree_v1";

std::string join_path(std::string_view dir, std::string_view leaf) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += leaf;
  return out;
}

// Sums the sizes first so the result is allocated once. The parts are views, so temporaries such
// as std::to_string(...) may be passed directly: they live until the end of the calling
// expression, and the result owns its bytes.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out += p;
  return out;
}

std::string_view yes_no(bool b) { return b ? "true" : "false"; }

// Copies the component into an owned string, so the plan keeps no view into the caller's text. A
// missing component stays unset, which the JSON form omits.
PlanStep step(StepAction action, std::optional<std::string_view> component, std::string detail,
              std::optional<std::string> dest, bool mutates) {
  PlanStep s;
  s.action = action;
  if (component) s.component = std::string(*component);
  s.detail = std::move(detail);
  s.dest = std::move(dest);
  s.mutates_host = mutates;
  return s;
}

// Describes a download without starting it. The destination name is taken from url before url is
// moved into the step, so that order must stay. The verify list names a check only when the
// manifest supplies its input: a hash gives "sha256", a signature URL gives "ed25519-detached",
// and with neither the list stays empty.
PlanStep download_step(std::string_view component, std::string url, std::optional<std::string> sha256,
                       std::optional<std::string> sig_url, std::string_view staging_dir) {
  PlanStep s = step(StepAction::DownloadArtifact, component, cat({"download + verify ", component}),
                    join_path(staging_dir, download_file_name(url)), false);
  if (sha256) s.verify.emplace_back("sha256");
  if (sig_url) s.verify.emplace_back("ed25519-detached");
  s.url = std::move(url);
  s.sha256 = std::move(sha256);
  s.sig_url = std::move(sig_url);
  return s;
}

// Ids start at 1 and follow list order. build_plan calls this once for the steps and once for the
// rollback, so both lists have their own step 1.
void number(std::vector<PlanStep>& steps) {
  std::uint32_t id = 0;
  for (auto& s : steps) s.id = ++id;
}

// The integrated channel's version wins over the manifest-wide latest_version. Presence is what
// counts, so an empty channel version is still returned; build_plan tests for emptiness before
// comparing. The result can be unset, and the step texts then say "unknown".
std::optional<std::string> release_version(const manifest::Manifest& m) {
  if (const auto* channel = manifest::integrated_channel(m); channel && channel->version) {
    return channel->version;
  }
  return m.latest_version;
}

// Borrowed pointers, valid only while the manifest is alive. Both are non-null once
// install_artifacts succeeds, so the step builders dereference them without a test.
struct Artifacts {
  const manifest::Artifact* agentd = nullptr;
  const manifest::DesktopPlatform* desktop = nullptr;
};

// The two artifacts are looked up under different keys, agentd_target and desktop_target, which
// build_plan must have filled in. Agentd is checked first, so when both are missing the error
// names agentd.
Result<Artifacts> install_artifacts(const manifest::Manifest& m, const PlatformSummary& platform) {
  Artifacts a;
  const auto entry = m.download_urls.find(platform.agentd_target);
  if (entry == m.download_urls.end() || !entry->second.agentd) {
    return std::unexpected(InstallerError::artifact_not_found("agentd", platform.agentd_target));
  }
  a.agentd = &*entry->second.agentd;
  a.desktop = manifest::select_desktop_platform(manifest::desktop_channel(m), platform.desktop_target);
  if (a.desktop == nullptr) {
    return std::unexpected(InstallerError::artifact_not_found("halcyra-desktop", platform.desktop_target));
  }
  return a;
}

// Builds the twelve install steps in execution order. For a disposition other than FreshInstall,
// plan.existing must be set, because the upgrade branch dereferences it. The disposition comes as
// an argument since plan.existing does not hold it yet at this point.
std::vector<PlanStep> install_steps(const Plan& plan, AgentdDisposition disposition,
                                    const std::optional<std::string>& release, const Artifacts& a) {
  const ManagedPaths& paths = plan.managed_paths;
  const PlatformSummary& pf = plan.platform;
  const std::string release_text = release.value_or("unknown");
  std::vector<PlanStep> steps;
  steps.reserve(12);

  // The fresh-install text is the default and is replaced when a record exists. A record without
  // an agentd version still gives the disposition fresh_install, so this text can read
  // "agentd=unknown" and "disposition=fresh_install" together.
  std::string detect = "no prior installed-via-halcyra.json found; planning a fresh install";
  if (const auto& e = plan.existing) {
    detect = cat({"prior install ", e->source, " (format_version ", std::to_string(e->format_version),
                  "): agentd=", e->agentd_version.value_or("unknown"),
                  " desktop_installed=", yes_no(e->desktop_installed),
                  " service=", to_text(e->service_state), " -> disposition=", to_text(disposition)});
  }
  steps.push_back(step(StepAction::DetectExistingInstall, "agentd", std::move(detect), paths.installed_via_manifest, false));
  steps.push_back(step(StepAction::VerifyManifestSignature, "manifest",
                       "verify halcyra.json inline signature against the pinned release key", std::nullopt, false));
  steps.push_back(step(StepAction::ResolvePlatform, std::nullopt,
                       cat({"installer_target=", pf.installer_target, " agentd_target=", pf.agentd_target,
                            " desktop_target=", pf.desktop_target, " scope=", pf.service_scope,
                            " service=per_wisp"}),
                       std::nullopt, false));
  // Both downloads and the codesign check come before the first step that mutates the host. With
  // steps 1 to 6 non-mutating, a failure there leaves the installed binaries as they were; step 7
  // is the first change.
  steps.push_back(download_step("agentd", a.agentd->url, a.agentd->sha256, a.agentd->sig_url, plan.staging_dir));
  steps.push_back(download_step("halcyra-desktop", a.desktop->url, a.desktop->sha256, a.desktop->sig_url,
                                plan.staging_dir));
  steps.push_back(step(StepAction::VerifyDesktopCodesign, "halcyra-desktop",
                       "Verify the app signature, Gatekeeper assessment, and stapled notarization ticket",
                       std::nullopt, false));
  // Reinstall shares the upgrade branch, so it also keeps a ".previous" backup. Reinstalling 1.5.0
  // over 1.5.0 reads "back up existing agentd (1.5.0) to ... .previous, then swap in 1.5.0".
  if (disposition == AgentdDisposition::FreshInstall) {
    steps.push_back(step(StepAction::InstallAgentd, "agentd", cat({"install managed agentd binary (version ", release_text, ")"}),
                         paths.agentd_bin, true));
  } else {
    steps.push_back(step(StepAction::UpgradeAgentd, "agentd",
                         cat({"back up existing agentd (", plan.existing->agentd_version.value_or("unknown"), ") to ",
                              base::lossy_utf8(paths.agentd_bin), ".previous, then swap in ", release_text}),
                         paths.agentd_bin, true));
  }
  steps.push_back(step(StepAction::RetireLegacyService, "agentd",
                       "retire the previous shared background runtime; an adopted Wisp is switched to its own "
                       "verified runtime first",
                       std::nullopt, true));
  steps.push_back(step(StepAction::InstallDesktop, "halcyra-desktop",
                       cat({"install Desktop (", pf.desktop_kind ? std::string_view(*pf.desktop_kind) : "platform default", ")"}),
                       paths.desktop_app, true));
  steps.push_back(step(StepAction::HealthCheck, "agentd",
                       "confirm the previous shared runtime is stopped and any adopted Wisp replacement is ready",
                       std::nullopt, false));
  // The record comes after the health check, so a run that stops at the check has not yet reached
  // the step that records the new install.
  steps.push_back(step(StepAction::WriteInstalledViaManifest, std::nullopt,
                       "write installed-via-halcyra.json (format_version 2) + agentd-path.json",
                       paths.installed_via_manifest, true));
  steps.push_back(step(StepAction::LaunchDesktop, "halcyra-desktop", "open Halcyra", paths.desktop_app, true));
  return steps;
}

// Called only for Upgrade and Reinstall, which guarantee plan.existing; it is dereferenced without
// a test. The binary is put back before the previous shared runtime is restored. The ".previous"
// suffix must match the backup named in the upgrade step. Going from 1.4.0 to 1.5.0, the text says
// "restore agentd 1.4.0" and "undo the upgrade to 1.5.0".
std::vector<PlanStep> rollback_steps(const Plan& plan, const std::optional<std::string>& release) {
  const ManagedPaths& paths = plan.managed_paths;
  std::vector<PlanStep> steps;
  steps.push_back(step(StepAction::RollbackRemovePartialDesktop, "halcyra-desktop",
                       "remove any partially-installed Desktop app", paths.desktop_app, true));
  steps.push_back(step(StepAction::RollbackRestoreAgentd, "agentd",
                       cat({"restore agentd ", plan.existing->agentd_version.value_or("unknown"), " from ",
                            base::lossy_utf8(paths.agentd_bin), ".previous (undo the upgrade to ",
                            release.value_or("unknown"), ")"}),
                       paths.agentd_bin, true));
  steps.push_back(step(StepAction::RollbackRestoreLegacyService, "agentd",
                       "restore the exact previous shared runtime if a later install step fails", std::nullopt, true));
  return steps;
}

// Shows the record an install is planned to write, built from the manifest and paths without
// reading the disk. All three entries carry the same release version, which is unset when the
// manifest names none.
InstalledVia install_preview(const Plan& plan, const std::optional<std::string>& release, const Artifacts& a) {
  const ManagedPaths& paths = plan.managed_paths;
  InstalledVia record;
  record.format_version = kInstalledViaFormatVersion;
  record.written_by = cat({kInstallerName, " ", build::kVersion});
  record.install_mode = std::string(kInstallModeRecorded);
  const auto entry = [&release](std::string_view category, std::string_view component, const std::string& path) {
    InstalledEntry e;
    e.category = std::string(category);
    e.component = std::string(component);
    e.path = path;
    e.version = release;
    return e;
  };
  InstalledEntry agentd = entry("binary", "agentd", paths.agentd_bin);
  agentd.sha256 = a.agentd->sha256;
  // The hash in the manifest belongs to the downloaded desktop artifact, so it goes to
  // source_sha256. The entry's own sha256 stays unset, and digest_kind states which kind of digest
  // applies to the installed app. For agentd the manifest hash is stored directly as sha256.
  InstalledEntry desktop = entry("desktop_app", "desktop", paths.desktop_app);
  desktop.digest_kind = std::string(kDigestKindAppTree);
  desktop.source_sha256 = a.desktop->sha256;
  InstalledEntry pointer = entry("installer", "installer-core", paths.agentd_path_pointer);
  record.entries = {std::move(agentd), std::move(desktop), std::move(pointer)};
  return record;
}

// Works with or without a prior record: each use of the record has a fallback text. Both arms of
// those conditionals must be std::string, hence the explicit conversions. Retiring the legacy
// service is the one step here that mutates the host.
std::vector<PlanStep> repair_steps(const Plan& plan) {
  const ManagedPaths& paths = plan.managed_paths;
  const auto& e = plan.existing;
  std::vector<PlanStep> steps;
  steps.push_back(step(StepAction::ReadInstalledViaManifest, std::nullopt,
                       e ? cat({"read prior install record ", e->source, " (format_version ",
                                std::to_string(e->format_version), ")"})
                         : std::string("no installed-via-halcyra.json supplied; repair from default managed paths"),
                       paths.installed_via_manifest, false));
  // A recorded path appears only in the detail text. The step's dest remains the managed path,
  // even when the record names another location.
  steps.push_back(step(StepAction::LocateManagedAgentd, "agentd",
                       e && e->agentd_path ? cat({"managed agentd recorded at ", base::lossy_utf8(*e->agentd_path)})
                                           : std::string("resolve managed agentd via installed-via manifest / default path"),
                       paths.agentd_bin, false));
  steps.push_back(step(StepAction::CheckAgentdVersion, "agentd",
                       e && e->agentd_version
                           ? cat({"repair the current Halcyra installation; recorded version ", *e->agentd_version,
                                  " is informational only"})
                           : std::string("repair the current Halcyra installation; no recorded version is required"),
                       std::nullopt, false));
  steps.push_back(step(StepAction::RetireLegacyService, "agentd",
                       "confirm the previous shared runtime stays retired while preserving every Wisp runtime",
                       std::nullopt, true));
  steps.push_back(step(StepAction::HealthCheck, "agentd",
                       "confirm the previous shared runtime is stopped and any adopted Wisp replacement is ready",
                       std::nullopt, false));
  return steps;
}

// Uninstalling is left to agentd's own command, so the plan has a single step. It is marked
// non-mutating, which means mark_executed leaves it unmarked.
std::vector<PlanStep> uninstall_steps(const Plan& plan) {
  std::vector<PlanStep> steps;
  steps.push_back(step(StepAction::DelegateCanonicalUninstall, "agentd",
                       "preview with `halcyra-agentd uninstall --mode remove --dry-run --json`, then execute the "
                       "unchanged digest with `--yes --plan-digest`",
                       plan.managed_paths.agentd_bin, false));
  return steps;
}

}  // namespace

namespace {
constexpr std::array<std::string_view, 3> kModeNames = {"install", "repair", "uninstall"};
// Checks the number of names against the last enumerator, not their order. to_text and
// parse_plan_mode convert between index and enumerator by cast, so the names must follow the order
// of PlanMode.
static_assert(static_cast<std::size_t>(PlanMode::Uninstall) + 1 == kModeNames.size());
}  // namespace

std::string_view to_text(PlanMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

// Matches the exact lowercase text: "repair" is at index 1 and becomes PlanMode::Repair, while
// "Repair" gives nullopt.
std::optional<PlanMode> parse_plan_mode(std::string_view text) {
  const auto it = std::ranges::find(kModeNames, text);
  if (it == kModeNames.end()) return std::nullopt;
  return static_cast<PlanMode>(it - kModeNames.begin());
}

std::string_view to_text(AgentdDisposition disposition) {
  switch (disposition) {
    case AgentdDisposition::UninstallDelegate: return "uninstall_delegate";
    case AgentdDisposition::Repair: return "repair";
    case AgentdDisposition::FreshInstall: return "fresh_install";
    case AgentdDisposition::Upgrade: return "upgrade";
    case AgentdDisposition::Reinstall: return "reinstall";
  }
  // Reached only by a value outside the enumeration. Leaving out a default case lets the compiler
  // warn when a new enumerator has no text.
  return "fresh_install";
}

// Picks the file name under which a download is staged, falling back to "artifact" when the URL
// offers no usable one. For "dir/app.zip?x=1#f" the last slash is at 3, the rest is
// "app.zip?x=1#f", and cutting at the "?" leaves "app.zip".
std::string download_file_name(std::string_view url) {
  const auto slash = url.rfind('/');
  // With "scheme://", the last "/" must lie past the authority: otherwise the URL has no path and
  // the piece after the "//" is the host, with any "user:password@" in front of it. A name built
  // from it would carry that password into the staging folder and into every message naming it.
  // "//host..." (no scheme) starts with an authority too.
  std::size_t authority = std::string_view::npos;
  if (url.starts_with("//"))
    authority = 2;
  else if (const auto scheme = url.find("://");
           scheme != std::string_view::npos && url.find_first_of("/?#") == scheme + 1)
    authority = scheme + 3;
  if (authority != std::string_view::npos) {
    const auto path = url.find_first_of("/?#", authority);
    if (path == std::string_view::npos || url[path] != '/' || slash < path) return "artifact";
  }
  // Without a scheme and without a "/", the whole URL is a host, perhaps with user information.
  if (slash == std::string_view::npos && url.find('@') != std::string_view::npos) return "artifact";
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  name = name.substr(0, name.find_first_of("?#"));
  // "." and ".." would name the staging folder itself or its parent, not a file inside it.
  if (name.empty() || name == "." || name == "..") return "artifact";
  return std::string(name);
}

// Condenses a parsed record into what planning needs. Disposition, version relation and
// rollback_planned are left for build_plan. Without an agentd entry, version and path stay unset,
// which later makes an install count as fresh.
ExistingInstall summarize_existing(std::string_view record_path, const InstalledVia& record) {
  ExistingInstall e;
  e.source = cat({"installed-via:", base::lossy_utf8(record_path)});
  e.format_version = record.format_version;
  if (const auto* agentd = find_agentd_entry(record.entries)) {
    e.agentd_version = agentd->version;
    e.agentd_path = agentd->path;
  }
  e.desktop_installed = find_desktop_entry(record.entries) != nullptr;
  e.service_state = service_state(find_service_entry(record.entries));
  e.newer_schema = record.newer_schema();
  return e;
}

// Needs a non-null in.manifest. It fails when an install has no integrated platform entry, when an
// artifact is missing, or when two versions cannot be compared. An unverified signature or a newer
// record schema only adds a warning, so a plan can still be shown.
Result<Plan> build_plan(const PlanInputs& in) {
  const manifest::Manifest& m = *in.manifest;
  Plan plan;
  plan.installer = std::string(in.installer);
  plan.installer_version = std::string(build::kVersion);
  plan.mode = in.mode;
  plan.dry_run = in.no_mutation;
  plan.existing = in.existing;

  PlatformSummary& pf = plan.platform;
  pf.host_os = std::string(manifest::kHostOs);
  pf.host_arch = std::string(manifest::kHostArch);
  pf.installer_target = manifest::installer_target(in.target_override);
  // The console user's paths replace the default set as a whole; the two are not merged field by
  // field.
  plan.managed_paths = in.console_user_paths ? *in.console_user_paths : in.managed_paths;
  plan.staging_dir = join_path(in.temp_dir, cat({"halcyra-installer-", build::kVersion}));

  if (in.signature_status != SignatureStatus::verified) {
    plan.warnings.push_back(cat({"manifest signature is ", manifest::to_string(in.signature_status),
                                 " against the pinned release key; a real install will refuse to proceed "
                                 "until the manifest verifies"}));
  }
  const std::optional<std::string> release = release_version(m);

  // Stays null when the channel or the platform entry is missing. Only an install treats that as
  // an error; repair and uninstall go on, using the installer target for both agentd and Desktop.
  const manifest::IntegratedPlatform* integrated = nullptr;
  if (const auto* channel = manifest::integrated_channel(m)) {
    const auto it = channel->platforms.find(pf.installer_target);
    if (it != channel->platforms.end()) integrated = &it->second;
  }
  if (integrated != nullptr) {
    pf.agentd_target = integrated->agentd_target;
    pf.desktop_target = integrated->desktop_target;
    pf.desktop_kind = integrated->desktop_kind;
  } else if (in.mode == PlanMode::Install) {
    return std::unexpected(InstallerError::no_integrated_installer(
        cat({pf.installer_target, " (no integrated_installers.desktop.platforms entry)"})));
  } else {
    pf.agentd_target = pf.installer_target;
    pf.desktop_target = pf.installer_target;
  }
  // Compared after trimming and lowercasing, so " System " counts as "system". Other values, an
  // unset scope or a missing platform entry all give "user".
  const bool system_scope = integrated != nullptr && integrated->service_scope &&
                            base::ascii_lower(base::trim_unicode_space(*integrated->service_scope)) == "system";
  pf.service_scope = system_scope ? "system" : "user";

  if (plan.existing && plan.existing->newer_schema) {
    plan.warnings.push_back(cat({"existing install record (", plan.existing->source,
                                 ") uses schema format_version ", std::to_string(plan.existing->format_version),
                                 " newer than this installer understands; a real install/repair/uninstall "
                                 "would refuse until upgraded"}));
  }

  // FreshInstall is also the result for an install that has nothing to compare: no record, no
  // recorded agentd version, or no release version. The relation then stays unset.
  AgentdDisposition disposition = AgentdDisposition::FreshInstall;
  std::optional<VersionRelation> relation;
  switch (in.mode) {
    case PlanMode::Uninstall: disposition = AgentdDisposition::UninstallDelegate; break;
    case PlanMode::Repair: disposition = AgentdDisposition::Repair; break;
    case PlanMode::Install:
      if (plan.existing && plan.existing->agentd_version && release && !release->empty()) {
        const std::string& installed = *plan.existing->agentd_version;
        relation = compare_versions(installed, *release);
        // Versions that cannot be ordered stop the plan, because choosing a disposition anyway
        // could hide a downgrade.
        if (!relation) return std::unexpected(InstallerError::version_compare(installed, *release));
        // With release 1.5.0, an installed 1.4.0 is Less and gives Upgrade. An installed 1.5.0
        // gives Reinstall with the "already at version" warning, and 1.6.0 gives Reinstall with
        // the downgrade warning.
        if (*relation == VersionRelation::Less) {
          disposition = AgentdDisposition::Upgrade;
        } else {
          disposition = AgentdDisposition::Reinstall;
          plan.warnings.push_back(
              *relation == VersionRelation::Equal
                  ? cat({"Halcyra is already at version ", *release,
                         ". Reinstalling will verify and restore the signed release."})
                  : cat({"This device has Halcyra ", installed, ", which is newer than the signed release ",
                         *release, ". Continuing will downgrade Halcyra to the older release."}));
        }
      }
      break;
  }

  switch (in.mode) {
    case PlanMode::Install: {
      const Artifacts artifacts = TRY(install_artifacts(m, pf));
      plan.steps = install_steps(plan, disposition, release, artifacts);
      // These two dispositions are set only when a recorded agentd version exists, so there is
      // something to restore. A fresh install keeps an empty rollback list.
      if (disposition == AgentdDisposition::Upgrade || disposition == AgentdDisposition::Reinstall) {
        plan.rollback = rollback_steps(plan, release);
      }
      plan.installed_via_preview = install_preview(plan, release, artifacts);
      break;
    }
    case PlanMode::Repair: plan.steps = repair_steps(plan); break;
    case PlanMode::Uninstall: plan.steps = uninstall_steps(plan); break;
  }
  number(plan.steps);
  number(plan.rollback);

  // Runs after the lists are built because rollback_planned depends on the rollback list. It edits
  // the plan's own copy of the record summary; the inputs stay unchanged.
  if (plan.existing) {
    plan.existing->agentd_disposition = disposition;
    plan.existing->version_relation = relation;
    plan.existing->rollback_planned = !plan.rollback.empty();
  }
  plan.manifest.source = in.source_label;
  plan.manifest.version = release;
  plan.manifest.signature_status = in.signature_status;
  plan.manifest.signature_verified = in.signature_status == SignatureStatus::verified;
  plan.manifest.pinned_key = in.pinned_key;
  return plan;
}

// Marks only the mutating steps, so downloads and checks keep executed false even after a full
// run. A twelve-step install ends with five marked: agentd, legacy service, Desktop, record and
// launch. Rollback steps are not touched.
void mark_executed(Plan& plan) {
  for (auto& s : plan.steps) {
    if (s.mutates_host) s.executed = true;
  }
}

}  // namespace halcyra::plan
