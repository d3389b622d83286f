// A release manifest record and run inputs for planner and renderer tests, built in memory.
#pragma once

#include <string>

#include "manifest/manifest.hpp"
#include "plan/paths.hpp"
#include "plan/plan.hpp"

namespace halcyra::plan::testing {

inline constexpr const char* kTarget = "aarch64-apple-darwin";
inline const std::string kAgentdSha(64, 'a');
inline const std::string kDesktopSha(64, 'd');

// Release 1.5.0 for kTarget: an agentd artifact, a Desktop entry and an integrated platform entry.
inline manifest::Manifest sample_manifest() {
  manifest::Manifest m;
  m.latest_version = "1.4.9";
  m.download_urls[kTarget].agentd = manifest::Artifact{
      "https://releases.example/1.5.0/halcyra-agentd-aarch64-apple-darwin.tar.gz?sig=1", kAgentdSha,
      "https://releases.example/1.5.0/halcyra-agentd-aarch64-apple-darwin.tar.gz.sig"};
  manifest::DesktopChannel desktop;
  desktop.version = "1.5.0";
  manifest::DesktopPlatform entry;
  entry.url = "https://releases.example/1.5.0/Halcyra-1.5.0-arm64.zip";
  entry.sha256 = kDesktopSha;
  entry.sig_url = "https://releases.example/1.5.0/Halcyra-1.5.0-arm64.zip.sig";
  desktop.platforms[kTarget] = entry;
  m.desktop_downloads = manifest::DesktopDownloads{desktop};
  manifest::IntegratedChannel integrated;
  integrated.version = "1.5.0";
  integrated.installer_core = {"https://releases.example/core", std::string(64, 'c'), std::nullopt,
                               "halcyra-installer-core"};
  integrated.platforms[kTarget] = manifest::IntegratedPlatform{
      "https://releases.example/bootstrap", std::nullopt, std::nullopt, kTarget, kTarget, std::nullopt, "user"};
  m.integrated_installers = manifest::IntegratedInstallers{integrated};
  return m;
}

// Inputs of a verified dry-run install planned for /Users/u1 with staging under /tmp.
inline PlanInputs sample_inputs(const manifest::Manifest& m) {
  PlanInputs in;
  in.source_label = "local-file:/tmp/halcyra.json";
  in.manifest = &m;
  in.signature_status = manifest::SignatureStatus::verified;
  in.pinned_key = true;
  in.mode = PlanMode::Install;
  in.no_mutation = true;
  in.target_override = kTarget;
  in.managed_paths = macos_managed_paths("/Users/u1");
  in.temp_dir = "/tmp";
  return in;
}

// An existing install whose agentd is at `version`.
inline ExistingInstall existing_with_agentd(std::string version, std::uint32_t format_version = 2) {
  InstalledVia record;
  record.format_version = format_version;
  record.entries.resize(3);
  record.entries[0].category = "binary";
  record.entries[0].component = "agentd";
  record.entries[0].path = "/Users/u1/.local/bin/halcyra-agentd";
  record.entries[0].version = std::move(version);
  record.entries[1].category = "desktop_app";
  record.entries[1].path = "/Users/u1/Applications/Halcyra.app";
  record.entries[2].category = "service";
  record.entries[2].path = "/Users/u1/Library/LaunchAgents/ai.halcyra.agentd.plist";
  record.entries[2].state = "Active";
  return summarize_existing("/Users/u1/.halcyra/installed-via-halcyra.json", record);
}

}  // namespace halcyra::plan::testing
