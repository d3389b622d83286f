// A small, valid install journal and the plan it belongs to, for the journal tests to bend.
#pragma once

#include <string>

#include "transaction/journal/journal_records.hpp"

namespace halcyra::transaction::test {

inline constexpr const char* kTxDir = "/tx/1.2.3-aarch64-apple-darwin-0123456789abcdef";
inline const std::string kDigest(64, 'a');
inline const std::string kGeneration =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline JournalPlan install_plan() {
  using plan::StepAction;
  return {plan::PlanMode::Install,
          "aarch64-apple-darwin",
          "1.2.3",
          {StepAction::InstallAgentd, StepAction::InstallService, StepAction::InstallDesktop,
           StepAction::WriteInstalledViaManifest, StepAction::LaunchDesktop}};
}

inline ArtifactJournal artifact(std::string component, std::string url) {
  std::string sig_url = url + ".sig";
  return staged_artifact(std::move(component), std::move(url), std::string(64, 'b'),
                         std::move(sig_url), std::string(kTxDir) + "/staging");
}

inline ArtifactMap expected_artifacts() {
  return {
      {"agentd", artifact("agentd", "https://example.test/agentd")},
      {"halcyra-desktop", artifact("halcyra-desktop", "https://example.test/Halcyra-1.2.3.zip")}};
}

// Running, verified, with its staging and backup claimed: the state after the verify pass.
inline TransactionJournal running_journal() {
  TransactionJournal j;
  j.transaction_generation = kGeneration;
  j.mode = plan::PlanMode::Install;
  j.manifest_sha256 = kDigest;
  j.installer_target = "aarch64-apple-darwin";
  j.target_version = "1.2.3";
  j.planned_actions = install_plan().mutating_actions;
  j.phase = TransactionPhase::Verified;
  j.artifacts = expected_artifacts();
  j.owned_paths = {std::string(kTxDir) + "/staging", std::string(kTxDir) + "/backup"};
  for (const auto& [name, a] : j.artifacts) {
    j.owned_paths.push_back(a.downloaded_path);
    j.owned_paths.push_back(a.verified_path);
  }
  return j;
}

// Every field set to something other than its default.
inline TransactionJournal full_journal() {
  TransactionJournal j = running_journal();
  j.status = TransactionStatus::RecoveryRequired;
  j.rollback = RollbackProgress{{RollbackAction::DesktopLaunch, RollbackAction::Desktop,
                                 RollbackAction::Agentd, RollbackAction::FinalizePlatform},
                                1,
                                RollbackAction::Desktop};
  j.phase = TransactionPhase::DesktopLaunched;
  j.agentd_attempted = j.agentd_had_previous = j.service_attempted = true;
  j.installed_via_had_previous = j.pointer_had_previous = j.desktop_attempted = true;
  j.desktop_launch_attempted = j.record_attempted = true;
  j.desktop_launch_receipt = DesktopLaunchReceipt{
      kGeneration, 4242, "1700000000:123456", "/Applications/Halcyra.app/Contents/MacOS/Halcyra",
      "ai.halcyra.desktop"};
  j.last_error = "service health check failed: \"quoted\" \u00e9";
  j.artifacts.at("halcyra-desktop").installed_identity = DesktopInstallIdentity{
      "cdhash", std::string(40, 'c'), "Contents/MacOS/Halcyra", "ai.halcyra.desktop", "TEAM123456"};
  return j;
}

}  // namespace halcyra::transaction::test
