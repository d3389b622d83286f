#include <gtest/gtest.h>

#include "plan/plan.hpp"
#include "plan_fixture.hpp"

namespace halcyra::plan {
namespace {

using namespace halcyra::plan::testing;

std::vector<std::string> actions(const std::vector<PlanStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.emplace_back(to_text(s.action));
  return out;
}

TEST(Planner, FreshInstallHasTwelveStepsNoRollbackAndAPreview) {
  const auto m = sample_manifest();
  const Plan plan = build_plan(sample_inputs(m)).value();
  EXPECT_EQ(actions(plan.steps),
            (std::vector<std::string>{"detect_existing_install", "verify_manifest_signature", "resolve_platform",
                                      "download_artifact", "download_artifact", "verify_desktop_codesign",
                                      "install_agentd", "retire_legacy_service", "install_desktop", "health_check",
                                      "write_installed_via_manifest", "launch_desktop"}));
  for (std::size_t i = 0; i < plan.steps.size(); ++i) EXPECT_EQ(plan.steps[i].id, i + 1);
  EXPECT_TRUE(plan.rollback.empty());
  EXPECT_FALSE(plan.existing);
  EXPECT_TRUE(plan.warnings.empty());
  EXPECT_EQ(plan.manifest.version, "1.5.0");  // the integrated channel's version wins over latest_version
  EXPECT_EQ(plan.staging_dir, "/tmp/halcyra-installer-0.1.57");

  const PlanStep& agentd = plan.steps[3];
  EXPECT_EQ(agentd.verify, (std::vector<std::string>{"sha256", "ed25519-detached"}));
  EXPECT_EQ(agentd.dest, "/tmp/halcyra-installer-0.1.57/halcyra-agentd-aarch64-apple-darwin.tar.gz");
  EXPECT_EQ(plan.steps[6].detail, "install managed agentd binary (version 1.5.0)");

  ASSERT_TRUE(plan.installed_via_preview);
  const InstalledVia& preview = *plan.installed_via_preview;
  EXPECT_EQ(preview.install_mode, "desktop_agentd_integrated");
  EXPECT_EQ(preview.written_by, "halcyra-installer-core 0.1.57");
  ASSERT_EQ(preview.entries.size(), 3u);
  EXPECT_EQ(preview.entries[0].sha256, kAgentdSha);
  EXPECT_EQ(preview.entries[1].source_sha256, kDesktopSha);
  EXPECT_FALSE(preview.entries[1].sha256);
  EXPECT_EQ(preview.entries[2].path, "/Users/u1/Library/Application Support/Halcyra/Halcyra/agentd-path.json");
}

struct DispositionCase {
  const char* installed;
  const char* release;
  AgentdDisposition disposition;
  VersionRelation relation;
  const char* warning;  // "" for none
};

class Disposition : public ::testing::TestWithParam<DispositionCase> {};

TEST_P(Disposition, FollowsTheVersionRelation) {
  const auto& c = GetParam();
  auto m = sample_manifest();
  m.integrated_installers->desktop->version = c.release;
  auto in = sample_inputs(m);
  in.existing = existing_with_agentd(c.installed);
  const Plan plan = build_plan(in).value();
  ASSERT_TRUE(plan.existing);
  EXPECT_EQ(plan.existing->agentd_disposition, c.disposition);
  EXPECT_EQ(plan.existing->version_relation, c.relation);
  EXPECT_TRUE(plan.existing->rollback_planned);
  EXPECT_EQ(plan.steps[6].action, StepAction::UpgradeAgentd);
  EXPECT_EQ(actions(plan.rollback), (std::vector<std::string>{"rollback_remove_partial_desktop",
                                                              "rollback_restore_agentd",
                                                              "rollback_restore_legacy_service"}));
  EXPECT_EQ(plan.warnings, std::string(c.warning).empty() ? std::vector<std::string>{}
                                                          : std::vector<std::string>{c.warning});
}

INSTANTIATE_TEST_SUITE_P(
    Table, Disposition,
    ::testing::Values(
        DispositionCase{"1.4.0", "1.5.0-rc.1", AgentdDisposition::Upgrade, VersionRelation::Less, ""},
        DispositionCase{"v1.5.0", "1.5", AgentdDisposition::Reinstall, VersionRelation::Equal,
                        "Halcyra is already at version 1.5. Reinstalling will verify and restore the signed release."},
        DispositionCase{"2.0.0", "1.9.9", AgentdDisposition::Reinstall, VersionRelation::Greater,
                        "This device has Halcyra 2.0.0, which is newer than the signed release 1.9.9. Continuing "
                        "will downgrade Halcyra to the older release."}));

TEST(Planner, UnreadableVersionsRefuseEvenADryRun) {
  for (const char* installed : {"1.5.0-", "beta"}) {
    const auto m = sample_manifest();
    auto in = sample_inputs(m);
    in.existing = existing_with_agentd(installed);
    auto r = build_plan(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().exit_status(), 2);
    EXPECT_EQ(r.error().message(), "We couldn't compare the installed Halcyra version " + std::string(installed) +
                                       " with the signed release 1.5.0. No changes were made.");
  }
}

TEST(Planner, WithoutAReleaseVersionAnExistingInstallIsReinstalledFresh) {
  auto m = sample_manifest();
  m.integrated_installers->desktop->version.reset();
  m.latest_version.reset();
  auto in = sample_inputs(m);
  in.existing = existing_with_agentd("1.0.0");
  const Plan plan = build_plan(in).value();
  EXPECT_EQ(plan.existing->agentd_disposition, AgentdDisposition::FreshInstall);
  EXPECT_FALSE(plan.manifest.version);
  EXPECT_EQ(plan.steps[6].detail, "install managed agentd binary (version unknown)");
  EXPECT_FALSE(plan.installed_via_preview->entries[0].version);
}

TEST(Planner, WarningsComeInTheirFixedOrder) {
  const auto m = sample_manifest();
  auto in = sample_inputs(m);
  in.signature_status = manifest::SignatureStatus::unverified;
  in.existing = existing_with_agentd("1.5.0", 3);
  const Plan plan = build_plan(in).value();
  ASSERT_EQ(plan.warnings.size(), 3u);
  EXPECT_EQ(plan.warnings[0],
            "manifest signature is unverified against the pinned release key; a real install will refuse to proceed "
            "until the manifest verifies");
  EXPECT_EQ(plan.warnings[1],
            "existing install record (installed-via:/Users/u1/.halcyra/installed-via-halcyra.json) uses schema "
            "format_version 3 newer than this installer understands; a real install/repair/uninstall would refuse "
            "until upgraded");
  EXPECT_TRUE(plan.warnings[2].starts_with("Halcyra is already at version 1.5.0."));
}

TEST(Planner, MissingEntriesFailWithTheirErrors) {
  {
    auto m = sample_manifest();
    auto in = sample_inputs(m);
    in.target_override = "x86_64-apple-darwin";
    EXPECT_EQ(build_plan(in).error().message(),
              "no integrated installer entry for platform x86_64-apple-darwin (no "
              "integrated_installers.desktop.platforms entry)");
  }
  {
    auto m = sample_manifest();
    m.download_urls[kTarget].agentd.reset();
    EXPECT_EQ(build_plan(sample_inputs(m)).error().message(),
              "artifact agentd not found in manifest for target aarch64-apple-darwin");
  }
  {
    auto m = sample_manifest();
    m.desktop_downloads.reset();
    EXPECT_EQ(build_plan(sample_inputs(m)).error().message(),
              "artifact halcyra-desktop not found in manifest for target aarch64-apple-darwin");
  }
}

TEST(Planner, IntegratedEntryChoosesTargetsKindAndScope) {
  auto m = sample_manifest();
  auto& entry = m.integrated_installers->desktop->platforms[kTarget];
  entry.desktop_target = "x86_64-apple-darwin";
  entry.desktop_kind = "zip";
  entry.service_scope = " System\n";
  m.desktop_downloads->desktop->platforms["x86_64-apple-darwin"] = m.desktop_downloads->desktop->platforms[kTarget];
  const Plan plan = build_plan(sample_inputs(m)).value();
  EXPECT_EQ(plan.platform.desktop_target, "x86_64-apple-darwin");
  EXPECT_EQ(plan.platform.service_scope, "system");
  EXPECT_EQ(plan.steps[8].detail, "install Desktop (zip)");
  EXPECT_EQ(plan.steps[2].detail,
            "installer_target=aarch64-apple-darwin agentd_target=aarch64-apple-darwin "
            "desktop_target=x86_64-apple-darwin scope=system service=per_wisp");
  entry.service_scope = "systemd";
  EXPECT_EQ(build_plan(sample_inputs(m))->platform.service_scope, "user");
}

TEST(Planner, RepairAndUninstallNeedNoIntegratedEntry) {
  const manifest::Manifest empty;
  auto in = sample_inputs(empty);
  in.source_label = "none";
  in.signature_status = manifest::SignatureStatus::absent;
  in.mode = PlanMode::Repair;
  const Plan repair = build_plan(in).value();
  EXPECT_EQ(actions(repair.steps), (std::vector<std::string>{"read_installed_via_manifest", "locate_managed_agentd",
                                                             "check_agentd_version", "retire_legacy_service",
                                                             "health_check"}));
  EXPECT_EQ(repair.platform.agentd_target, kTarget);
  EXPECT_EQ(repair.platform.desktop_target, kTarget);
  EXPECT_FALSE(repair.manifest.version);
  EXPECT_FALSE(repair.installed_via_preview);
  EXPECT_EQ(repair.warnings.size(), 1u);

  in.mode = PlanMode::Uninstall;
  in.existing = existing_with_agentd("1.0.0");
  const Plan uninstall = build_plan(in).value();
  ASSERT_EQ(uninstall.steps.size(), 1u);
  EXPECT_EQ(uninstall.steps[0].action, StepAction::DelegateCanonicalUninstall);
  EXPECT_EQ(uninstall.existing->agentd_disposition, AgentdDisposition::UninstallDelegate);
  EXPECT_FALSE(uninstall.existing->version_relation);
}

TEST(Planner, ConsoleUserPathsWin) {
  const auto m = sample_manifest();
  auto in = sample_inputs(m);
  in.console_user_paths = macos_package_paths("/Users/console", os::HostLayout::macos());
  const Plan plan = build_plan(in).value();
  EXPECT_EQ(plan.managed_paths.agentd_bin, "/Users/console/.local/bin/halcyra-agentd");
  EXPECT_EQ(plan.managed_paths.desktop_app, "/Applications/Halcyra.app");
  EXPECT_EQ(plan.steps[11].dest, "/Applications/Halcyra.app");
}

TEST(Planner, ShaWithoutSignatureVerifiesOnlyTheDigest) {
  auto m = sample_manifest();
  m.download_urls[kTarget].agentd->sig_url.reset();
  m.desktop_downloads->desktop->platforms[kTarget].sha256.reset();
  const Plan plan = build_plan(sample_inputs(m)).value();
  EXPECT_EQ(plan.steps[3].verify, std::vector<std::string>{"sha256"});
  EXPECT_EQ(plan.steps[4].verify, std::vector<std::string>{"ed25519-detached"});
  EXPECT_FALSE(plan.installed_via_preview->entries[1].source_sha256);
}

TEST(Planner, ExecutedMarksOnlyMutatingSteps) {
  const auto m = sample_manifest();
  auto in = sample_inputs(m);
  in.existing = existing_with_agentd("1.0.0");
  Plan plan = build_plan(in).value();
  mark_executed(plan);
  for (const auto& s : plan.steps) EXPECT_EQ(s.executed, s.mutates_host) << to_text(s.action);
  for (const auto& s : plan.rollback) EXPECT_FALSE(s.executed);
}

TEST(DownloadFileName, IsTheLastUrlPieceWithoutQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/a/b/agentd.tar.gz", "agentd.tar.gz"}, {"https://h/a/agentd?x=1#f", "agentd"},
      {"https://h/a/agentd#frag", "agentd"},             {"https://h/a/", "artifact"},
      {"https://h/a/?x", "artifact"},                   {"", "artifact"},
      {"agentd", "agentd"},                             {"https://h/a/..", "artifact"},
      {"https://h/a/.?x", "artifact"},
      // No path: the last piece would be the host with its user information (a password).
      {"https://u:p@host", "artifact"},                 {"https://host?x", "artifact"},
      {"https://u:p@host:8443?x=/y", "artifact"},       {"https://u:p@host#/f", "artifact"},
      {"//u:p@host", "artifact"},                       {"https://h/dl/", "artifact"},
      {"https://u:p@h/dl/agentd", "agentd"},            {"file:///x", "x"},
      {"alice:s3cret@127.0.0.1:8080", "artifact"},      {"alice:s3cret@h:1/dl/agentd", "agentd"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(download_file_name(url), name) << url;
}

TEST(Paths, CompareByComponents) {
  EXPECT_TRUE(same_path_components("/Users/u//.halcyra/./x.json", "/Users/u/.halcyra/x.json"));
  EXPECT_TRUE(same_path_components("/a/b/", "/a/b"));
  EXPECT_FALSE(same_path_components("/a/b", "a/b"));
  EXPECT_FALSE(same_path_components("/a/../a/b", "/a/b"));
  EXPECT_FALSE(same_path_components("./a", "a"));
  EXPECT_FALSE(same_path_components("/a/B", "/a/b"));
}

}  // namespace
}  // namespace halcyra::plan
