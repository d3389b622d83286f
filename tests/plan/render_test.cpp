#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "manifest/targets.hpp"
#include "plan/render.hpp"
#include "plan/url_redaction.hpp"
#include "plan_fixture.hpp"
#include "support/test_support.hpp"

namespace halcyra::plan {
namespace {

using namespace halcyra::plan::testing;
using halcyra::testing::read_file;
using halcyra::testing::source_path;
using halcyra::testing::write_file;

// Golden files hold "@HOST_ARCH@" for the build's CPU name. HALCYRA_UPDATE_GOLDEN=1
// rewrites them from the current output (review the diff before committing it).
void expect_golden(const std::string& name, std::string actual) {
  const std::string arch_member = "\"host_arch\": \"" + std::string(manifest::kHostArch) + "\"";
  if (const auto at = actual.find(arch_member); at != std::string::npos) {
    actual.replace(at, arch_member.size(), "\"host_arch\": \"@HOST_ARCH@\"");
  }
  const std::string path = source_path("tests/fixtures/plan/" + name);
  if (const char* update = std::getenv("HALCYRA_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    write_file(path, actual);
  }
  EXPECT_EQ(actual, read_file(path)) << "golden file " << path;
}

struct Golden {
  const char* name;
  Plan (*make)();
};

Plan fresh_install() {
  static const auto m = sample_manifest();
  return build_plan(sample_inputs(m)).value();
}

Plan upgrade_with_rollback() {
  static const auto m = sample_manifest();
  auto in = sample_inputs(m);
  in.existing = existing_with_agentd("1.4.0");
  in.signature_status = manifest::SignatureStatus::unverified;
  in.pinned_key = false;
  return build_plan(in).value();
}

Plan without_manifest(PlanMode mode) {
  static const manifest::Manifest none;
  auto in = sample_inputs(none);
  in.source_label = "none";
  in.signature_status = manifest::SignatureStatus::absent;
  in.mode = mode;
  return build_plan(in).value();
}
Plan repair_without_manifest() { return without_manifest(PlanMode::Repair); }
Plan uninstall_plan() { return without_manifest(PlanMode::Uninstall); }

class GoldenPlan : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenPlan, JsonMatches) {
  auto json = render_plan_json(GetParam().make());
  ASSERT_TRUE(json.has_value()) << json.error().detail;
  expect_golden(std::string(GetParam().name) + ".json", *json);
}

TEST_P(GoldenPlan, TextMatchesWithWarningsApart) {
  const PlanText text = render_plan_text(GetParam().make());
  expect_golden(std::string(GetParam().name) + ".txt", text.out + text.closing);
  expect_golden(std::string(GetParam().name) + ".warnings.txt", text.err);
}

INSTANTIATE_TEST_SUITE_P(Plans, GoldenPlan,
                         ::testing::Values(Golden{"fresh-install", fresh_install},
                                           Golden{"upgrade-rollback", upgrade_with_rollback},
                                           Golden{"repair-no-manifest", repair_without_manifest},
                                           Golden{"uninstall", uninstall_plan}),
                         [](const auto& param_info) {
                           std::string n = param_info.param.name;
                           for (char& c : n) if (c == '-') c = '_';
                           return n;
                         });

TEST(RenderPlan, NonUtf8PathFailsOnlyTheJsonForm) {
  const auto m = sample_manifest();
  auto in = sample_inputs(m);
  in.managed_paths = macos_managed_paths("/Users/\xFF");
  in.existing = existing_with_agentd("1.0.0");
  const Plan plan = build_plan(in).value();
  EXPECT_EQ(render_plan_json(plan).error().detail, "path contains invalid UTF-8 characters");
  const PlanText text = render_plan_text(plan);
  EXPECT_NE(text.out.find("/Users/\xEF\xBF\xBD/.local/bin/halcyra-agentd.previous"), std::string::npos);
}

TEST(RenderPlan, AfterATransactionTheHeaderSaysExecuteAndStepsAreExecuted) {
  const auto m = sample_manifest();
  auto in = sample_inputs(m);
  in.no_mutation = false;
  Plan plan = build_plan(in).value();
  mark_executed(plan);
  const PlanText text = render_plan_text(plan);
  EXPECT_TRUE(text.out.starts_with("halcyra-installer-core install plan (execute) for aarch64-apple-darwin "));
  EXPECT_EQ(text.closing.find("nothing was executed"), std::string::npos);
  const std::string json = render_plan_json(plan).value();
  EXPECT_NE(json.find("\"action\": \"install_agentd\",\n      \"component\": \"agentd\",\n      \"detail\": "
                      "\"install managed agentd binary (version 1.5.0)\",\n      \"dest\": "
                      "\"/Users/u1/.local/bin/halcyra-agentd\",\n      \"mutates_host\": true,\n      \"executed\": true"),
            std::string::npos);
}

// A password in an artifact URL appears in no printed form of the plan, with or without a scheme;
// the plan itself keeps the URL as given, for the download.
TEST(RenderPlan, UserInformationInUrlsIsRedacted) {
  auto m = sample_manifest();
  m.download_urls[kTarget].agentd->url = "https://bob:hunter2@releases.example/dl/halcyra-agentd.tar.gz";
  m.download_urls[kTarget].agentd->sig_url = "https://bob:hunter2@releases.example/dl/halcyra-agentd.tar.gz.sig";
  m.desktop_downloads->desktop->platforms[kTarget].url = "alice:s3cret@127.0.0.1:8080/p/Halcyra.zip";
  m.desktop_downloads->desktop->platforms[kTarget].sig_url = "alice:s3cret@127.0.0.1:8080/p/Halcyra.zip.sig";
  const Plan plan = build_plan(sample_inputs(m)).value();
  const std::string json = render_plan_json(plan).value();
  const PlanText text = render_plan_text(plan);
  for (const std::string& shown : {json, text.out + text.err + text.closing}) {
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  }
  EXPECT_NE(json.find("\"url\": \"https://***@releases.example/dl/halcyra-agentd.tar.gz\""), std::string::npos);
  EXPECT_NE(json.find("\"sig_url\": \"***@127.0.0.1:8080/p/Halcyra.zip.sig\""), std::string::npos);
  EXPECT_NE(text.out.find("url: ***@127.0.0.1:8080/p/Halcyra.zip\n"), std::string::npos);
  const auto kept = std::find_if(plan.steps.begin(), plan.steps.end(), [](const PlanStep& s) { return s.url.has_value(); });
  ASSERT_NE(kept, plan.steps.end());
  EXPECT_EQ(*kept->url, "https://bob:hunter2@releases.example/dl/halcyra-agentd.tar.gz");
}

TEST(RedactUrl, OnlyTheUserInformationGoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@h.example/a@b?c=d@e", "https://***@h.example/a@b?c=d@e"},
      {"https://h.example/x", "https://h.example/x"},
      {"alice:s3cret@127.0.0.1:8080/p", "***@127.0.0.1:8080/p"},
      {"alice@host", "***@host"},
      {"//u:p@host/x", "//***@host/x"},
      {"host:8080/a@b", "host:8080/a@b"},
      {"u:p@w@host?q=@", "***@host?q=@"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url(url), shown) << url;
  EXPECT_EQ(redact_urls_in("see https://a:b@x/ and http://c@y"), "see https://***@x/ and http://***@y");
}

}  // namespace
}  // namespace halcyra::plan
