/*
 * Builds artifact records from a manifest and holds an install plan against them. integrated_entry
 * finds the channel and the platform entry for a target, and signed_artifact uses that entry to
 * make one record with its staged paths. pin_install_plan runs both after verifying the signature,
 * compares each download step with its record and returns the records by component. journal_plan
 * separately reduces a plan to its mode, target, version and host-changing actions.
 */
#include "transaction/signed_artifacts.hpp"

#include <algorithm>

#include "base/path.hpp"
#include "errors/invariant.hpp"
#include "manifest/signature.hpp"
#include "manifest/targets.hpp"

namespace halcyra::transaction {
namespace {

using plan::StepAction;

bool has_step(const plan::Plan& plan, StepAction action) {
  return std::any_of(plan.steps.begin(), plan.steps.end(), [&](const plan::PlanStep& s) { return s.action == action; });
}

// Unlike has_step, this ignores a step whose mutates_host is false, so such a step does not demand
// a download in pin_install_plan.
bool has_mutating_step(const plan::Plan& plan, std::initializer_list<StepAction> actions) {
  return std::any_of(plan.steps.begin(), plan.steps.end(), [&](const plan::PlanStep& s) {
    return s.mutates_host && std::find(actions.begin(), actions.end(), s.action) != actions.end();
  });
}

}  // namespace

// Any component other than "agentd" takes the Desktop branch, so callers must check the name
// themselves. An artifact that is absent gives nullopt, while one that is present without a hash
// or signature URL is an error.
Result<std::optional<ArtifactJournal>> signed_artifact(const manifest::Manifest& manifest,
                                                       const manifest::IntegratedPlatform& entry,
                                                       std::string_view component,
                                                       std::string_view transaction_dir) {
  std::string url;
  std::optional<std::string> sha256;
  std::optional<std::string> sig_url;
  if (component == "agentd") {
    const auto found = manifest.download_urls.find(entry.agentd_target);
    if (found == manifest.download_urls.end() || !found->second.agentd) return std::nullopt;
    const manifest::Artifact& a = *found->second.agentd;
    url = a.url;
    sha256 = a.sha256;
    sig_url = a.sig_url;
  } else {
    const manifest::DesktopPlatform* d =
        manifest::select_desktop_platform(manifest::desktop_channel(manifest), entry.desktop_target);
    if (d == nullptr) return std::nullopt;
    url = d->url;
    sha256 = d->sha256;
    sig_url = d->sig_url;
  }
  if (!sha256) return invariant(std::string(component) + " has no signed SHA256");
  if (!sig_url) return invariant(std::string(component) + " has no signed Ed25519 signature");
  ArtifactJournal a;
  a.component = std::string(component);
  a.url = std::move(url);
  a.sha256 = std::move(*sha256);
  a.sig_url = std::move(*sig_url);
  // Reads a.url because url was moved from above.
  StagedPaths staged = staged_paths(base::join_path(transaction_dir, "staging"), component, a.url);
  a.downloaded_path = std::move(staged.downloaded_path);
  a.verified_path = std::move(staged.verified_path);
  a.executable = component == "agentd";
  return a;
}

// The pointers are not owned: they lead into the manifest, which must outlive them.
Result<std::pair<const manifest::IntegratedChannel*, const manifest::IntegratedPlatform*>> integrated_entry(
    const manifest::Manifest& manifest, std::string_view target, std::string_view missing_target_text) {
  const manifest::IntegratedChannel* channel = manifest::integrated_channel(manifest);
  if (channel == nullptr) return invariant("signed manifest has no integrated installer channel");
  const auto entry = channel->platforms.find(target);
  if (entry == channel->platforms.end()) return invariant(std::string(missing_target_text) + std::string(target));
  return std::pair{channel, &entry->second};
}

JournalPlan journal_plan(const plan::Plan& plan) {
  JournalPlan jp;
  jp.mode = plan.mode;
  jp.installer_target = plan.platform.installer_target;
  jp.target_version = plan.manifest.version;
  for (const plan::PlanStep& s : plan.steps) {
    // Plan order and repeated actions are kept; steps that leave the host alone are dropped.
    if (s.mutates_host) jp.mutating_actions.push_back(s.action);
  }
  return jp;
}

Result<ArtifactMap> pin_install_plan(const plan::Plan& plan, std::string_view manifest_bytes,
                                     std::string_view transaction_dir) {
  // The signature is verified before parsing, so no field of unverified bytes is ever used.
  TRY(manifest::verify_manifest_signature(manifest_bytes, manifest::pinned_release_key()));
  const manifest::Manifest m = TRY(manifest::parse_manifest(manifest_bytes));
  const auto [channel, entry] =
      TRY(integrated_entry(m, plan.platform.installer_target, "signed manifest has no installer target "));
  // The artifacts below are looked up through this entry's targets, so a plan resolved for other
  // targets must stop here.
  if (channel->version != plan.manifest.version || entry->agentd_target != plan.platform.agentd_target ||
      entry->desktop_target != plan.platform.desktop_target) {
    return invariant("plan version or resolved targets do not match the pinned signed manifest");
  }
  for (StepAction required : {StepAction::WriteInstalledViaManifest, StepAction::LaunchDesktop}) {
    if (!has_step(plan, required))
      return invariant("install plan is missing required typed action " + std::string(plan::to_text(required)));
  }
  ArtifactMap expected;
  for (const plan::PlanStep& s : plan.steps) {
    if (s.action != StepAction::DownloadArtifact) continue;
    if (!s.component) return invariant("download step has no component");
    const std::string& component = *s.component;
    if (component != "agentd" && component != "halcyra-desktop") {
      return invariant("installer-core plan contains unsupported download component " + component);
    }
    // Tested explicitly because emplace would silently keep the first record and hide the second
    // step.
    if (expected.contains(component)) return invariant("duplicate download component " + component);
    std::optional<ArtifactJournal> a = TRY(signed_artifact(m, *entry, component, transaction_dir));
    // The order matters: the record and the step's url are tested for presence before they are
    // dereferenced. What goes into the map is the manifest's record, not the step's values.
    if (!a || !s.url || *s.url != a->url || s.sha256 != a->sha256 || s.sig_url != a->sig_url) {
      return invariant(component + " plan artifact does not exactly match the pinned signed manifest");
    }
    expected.emplace(component, std::move(*a));
  }
  // The rule runs one way: changing agentd needs its download, but a download without a matching
  // change passes. Recovery derives its expected artifacts from the planned actions instead.
  if (has_mutating_step(plan, {StepAction::InstallAgentd, StepAction::UpgradeAgentd}) && !expected.contains("agentd")) {
    return invariant("agentd mutation has no signed verified download");
  }
  if (has_mutating_step(plan, {StepAction::InstallDesktop}) && !expected.contains("halcyra-desktop")) {
    return invariant("Desktop mutation has no signed verified download");
  }
  return expected;
}

}  // namespace halcyra::transaction
