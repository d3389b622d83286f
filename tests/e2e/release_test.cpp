// A release built by the fixture is a real, signed release: the installer's test program plans from
// its manifest with a verified signature, and the product's download passes fetch and verify both
// artifacts from the loopback server.
#include <nlohmann/json.hpp>

#include "transaction/artifact_passes.hpp"
#include "e2e_support.hpp"
#include "support/private_dir.hpp"
#include "support/release_fixture.hpp"
#include "transaction/journal/journal_records.hpp"

namespace halcyra::testing::e2e {
namespace {

// The dry run's plan becomes the input of the download passes: its download steps are copied into
// a transaction journal, run_artifact_passes works through that journal, and the files left at the
// verified paths are compared byte for byte with those the fixture built.
TEST(ReleaseTest, PlansFromTheSignedManifestAndDownloadsThroughTheProductsPasses) {
  HALCYRA_REQUIRE_ROOT();
  HostWithRelease fixture;
  const HostRun plan = fixture.host.run_installer({"--manifest-file", fixture.release.manifest_path(), "--dry-run",
                                                   "--plan-json"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  const auto doc = nlohmann::json::parse(plan.out);
  EXPECT_EQ(doc["manifest"]["signature_status"], "verified");
  EXPECT_EQ(doc["manifest"]["version"], "1.2.3");

  TempDir work;
  const auto txdir = private_dir(work / "txn");
  // Made second because it lies inside txn, which has to exist by then.
  const auto staging = private_dir(work / "txn/staging");
  transaction::TransactionJournal journal;
  journal.transaction_generation = std::string(64, 'b');
  journal.mode = plan::PlanMode::Install;
  for (const auto& step : doc["steps"]) {
    // The plan's other steps are passed over, so nothing is installed here.
    if (step["action"] != "download_artifact") continue;
    const std::string component = step["component"];
    const std::string url = step["url"];
    const auto staged = transaction::staged_paths(staging.path, component, url);
    // Both staged paths go into the entry, which is where the comparison at the end finds the
    // verified file. The flag after them is true for agentd and false for halcyra-desktop.
    journal.artifacts[component] = transaction::ArtifactJournal{component, url, step["sha256"], step["sig_url"],
                                                                staged.downloaded_path, staged.verified_path,
                                                                component == "agentd", std::nullopt};
  }
  // Entries are keyed by component, so two download steps for one component would collapse into
  // one and be caught here.
  ASSERT_EQ(journal.artifacts.size(), 2u);
  auto client = download::build_http_client();
  ASSERT_TRUE(client) << client.error().message();
  auto policy = download::RetryPolicy::package_run();
  const auto passed = transaction::run_artifact_passes(journal, {txdir, staging, *client, policy});
  ASSERT_TRUE(passed) << passed.error().message();
  EXPECT_EQ(read_file(journal.artifacts.at("agentd").verified_path), read_file(fixture.release.agentd_path()));
  EXPECT_EQ(read_file(journal.artifacts.at("halcyra-desktop").verified_path),
            read_file(fixture.release.desktop_zip_path()));
}

TEST(ReleaseTest, TheParserProbeReportsWhatTheProductReads) {
  HALCYRA_REQUIRE_ROOT();
  ReleaseFixture release;
  const HostRun ok = run_process({SimulatedHost::testhost_binary(), "probe", "manifest", release.manifest_path()}, {});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "latest_version=1.2.3\n");
  TempDir dir;
  // Well-formed JSON whose version is a number instead of a string: the parser has to reject the
  // type, not the syntax.
  write_file(dir / "broken.json", "{\"latest_version\": 7}");
  const HostRun bad = run_process({SimulatedHost::testhost_binary(), "probe", "manifest", dir / "broken.json"}, {});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.starts_with("error: ")) << bad.out;
  // The same broken file under an unknown parser name gives 64 instead of 1, so the name is
  // refused separately from the file's content.
  EXPECT_EQ(run_process({SimulatedHost::testhost_binary(), "probe", "no-such-parser", dir / "broken.json"}, {}).status, 64);
}

}  // namespace
}  // namespace halcyra::testing::e2e
