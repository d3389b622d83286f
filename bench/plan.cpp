// Planning costs of one run, in process: building the plan from the example manifest, rendering it
// as JSON and as text, and reading an installed-via record. A whole process run is measured with
// hyperfine against /bin/true (see the report); these figures show the work itself is negligible.
#include <benchmark/benchmark.h>

#include "manifest/manifest.hpp"
#include "plan/installed_via.hpp"
#include "plan/paths.hpp"
#include "plan/plan.hpp"
#include "plan/render.hpp"
#include "support/test_support.hpp"

namespace {

using namespace halcyra;

// Parsed on the first call and kept until the program ends, so the pointer that inputs() stores
// stays valid. Callers reach it before their timed loops, which keeps file reading and parsing out
// of the figures.
const manifest::Manifest& example_manifest() {
  static const manifest::Manifest m =
      manifest::parse_manifest(halcyra::testing::read_file(halcyra::testing::source_path("examples/halcyra.json"))).value();
  return m;
}

// A null record gives the inputs of a fresh install; otherwise its summary is made here, once,
// outside the timed loops. The signature status is simply set to verified, so no planning figure
// includes a signature check.
plan::PlanInputs inputs(const plan::InstalledVia* existing) {
  plan::PlanInputs in;
  in.source_label = "local-file:examples/halcyra.json";
  in.manifest = &example_manifest();
  in.signature_status = manifest::SignatureStatus::verified;
  in.pinned_key = true;
  in.managed_paths = plan::macos_managed_paths("/Users/u1");
  in.temp_dir = "/tmp";
  if (existing) in.existing = plan::summarize_existing("/Users/u1/.halcyra/installed-via-halcyra.json", *existing);
  return in;
}

// One entry under the same home directory that inputs() uses. The digest is a filler with the
// length of a SHA-256 in hex: 32 bytes, two digits each, 64 characters.
plan::InstalledVia previous_install() {
  plan::InstalledVia record;
  plan::InstalledEntry agentd;
  agentd.category = "binary";
  agentd.component = "agentd";
  agentd.path = "/Users/u1/.local/bin/halcyra-agentd";
  agentd.version = "0.9.0";
  agentd.sha256 = std::string(64, 'a');
  record.entries.push_back(agentd);
  return record;
}

void BM_BuildPlanFresh(benchmark::State& state) {
  const auto in = inputs(nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(plan::build_plan(in));
}
BENCHMARK(BM_BuildPlanFresh);

// Differs from the fresh case only in the existing-install summary, so the gap between the two
// figures is what that summary adds to planning.
void BM_BuildPlanUpgrade(benchmark::State& state) {
  const auto record = previous_install();
  const auto in = inputs(&record);
  for (auto _ : state) benchmark::DoNotOptimize(plan::build_plan(in));
}
BENCHMARK(BM_BuildPlanUpgrade);

void BM_RenderJson(benchmark::State& state) {
  const auto record = previous_install();
  const plan::Plan p = plan::build_plan(inputs(&record)).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = plan::render_plan_json(p);
    // Summed per iteration, so three renders of 2000 bytes would report 6000 bytes processed.
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RenderJson);

void BM_RenderText(benchmark::State& state) {
  const auto record = previous_install();
  const plan::Plan p = plan::build_plan(inputs(&record)).value();
  for (auto _ : state) benchmark::DoNotOptimize(plan::render_plan_text(p));
}
BENCHMARK(BM_RenderText);

void BM_ParseInstalledVia(benchmark::State& state) {
  // The input is the record a fresh plan would leave, serialized by the project's own writer. The
  // temporary plan lives until this statement ends, and text keeps its own string.
  const std::string text = plan::serialize_installed_via(*plan::build_plan(inputs(nullptr))->installed_via_preview).value();
  for (auto _ : state) benchmark::DoNotOptimize(plan::parse_installed_via(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseInstalledVia);

}  // namespace

BENCHMARK_MAIN();
