// Costs of the uninstall contract and the exclusion fence, each beside the machine's own floor
// measured in the same run: the strict contract reader against nlohmann's plain DOM parse of the same
// text, and one fence acquisition against the bare writes and flushes it cannot do without.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "contract/exclusion_fence.hpp"
#include "contract/generation_slots.hpp"
#include "contract/uninstall_contract.hpp"
#include "halcyra/uninstall_contract_text.hpp"
#include "os/sys/syscalls.hpp"
#include "support/test_support.hpp"

namespace {

using namespace halcyra::contract;

void BM_ContractStrictRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_uninstall_contract(kUninstallContractJson));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUninstallContractJson.size()));
}
BENCHMARK(BM_ContractStrictRead);

void BM_FloorJsonDomParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kUninstallContractJson));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUninstallContractJson.size()));
}
BENCHMARK(BM_FloorJsonDomParse);

void BM_FenceAcquireRelease(benchmark::State& state) {
  halcyra::testing::TempDir dir;
  std::string parent = dir / "fence";
  ::mkdir(parent.c_str(), 0700);
  FenceRequest request{.parent = parent,
                       .leaf = "1.generation.fence",
                       .expected_parent_uid = ::geteuid(),
                       .expected_parent_gid = ::getegid(),
                       .expected_parent_mode = 0700,
                       .create_and_seal_parent = false,
                       .create_leaf = true,
                       .target_uid = ::geteuid(),
                       .target_gid = ::getegid()};
  for (auto _ : state) {
    auto fence = acquire_exclusion_fence(request);
    if (!fence || !*fence) {
      state.SkipWithError("acquisition failed");
      return;
    }
    release_install_uninstall_exclusion(std::move(**fence));
  }
}
BENCHMARK(BM_FenceAcquireRelease)->Unit(benchmark::kMicrosecond);

// The durable floor of one advance: two 24-byte writes each flushed, and one folder flush.
void BM_FloorTwoSlotWritesAndFlushes(benchmark::State& state) {
  halcyra::testing::TempDir dir;
  halcyra::os::sys::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  halcyra::os::sys::UniqueFd file(::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  GenerationSlot slot = encode_generation_slot(1);
  for (auto _ : state) {
    for (off_t at : {0, 24}) {
      benchmark::DoNotOptimize(::pwrite(file.get(), slot.data(), slot.size(), at));
      benchmark::DoNotOptimize(halcyra::os::sys::full_sync(file.get()));
    }
    benchmark::DoNotOptimize(halcyra::os::sys::full_sync(folder.get()));
  }
}
BENCHMARK(BM_FloorTwoSlotWritesAndFlushes)->Unit(benchmark::kMicrosecond);

void BM_GenerationAdvancePlan(benchmark::State& state) {
  GenerationSlot a = encode_generation_slot(41);
  GenerationSlot b = encode_generation_slot(42);
  std::array<std::byte, kGenerationFileSize> file{};
  std::copy(a.begin(), a.end(), file.begin());
  std::copy(b.begin(), b.end(), file.begin() + kGenerationSlotSize);
  for (auto _ : state) benchmark::DoNotOptimize(plan_generation_advance(file));
}
BENCHMARK(BM_GenerationAdvancePlan);

}  // namespace

BENCHMARK_MAIN();
