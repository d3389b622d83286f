// Overhead of the bounded runner around a command that does nothing, next to the bare cost of
// starting and waiting for the same program in the same run. The ratio of the medians is the
// figure that matters: the group probe, the captures and the waiting must not dominate a short
// host command.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "os/process/bounded_command.hpp"

namespace {

using namespace std::chrono_literals;
namespace process = halcyra::os::process;

const std::string kTrue = "/bin/true";

void BM_BareSpawnWait(benchmark::State& state) {
  char* const argv[] = {const_cast<char*>(kTrue.c_str()), nullptr};
  char* const envp[] = {nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, kTrue.c_str(), nullptr, nullptr, argv, envp) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}

void BM_RunWithTimeout(benchmark::State& state) {
  const std::vector<std::string> args;
  for (auto _ : state) {
    auto out = process::run_with_timeout("bench", kTrue, args, std::nullopt, 5s);
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->status);
  }
}

void BM_RunWithTimeoutPayload(benchmark::State& state) {
  const std::string cat = "/bin/cat";
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  const std::vector<std::string> args;
  for (auto _ : state) {
    auto out = process::run_with_timeout("bench", cat, args, payload, 5s);
    if (!out || out->stdout_bytes.size() != payload.size()) {
      state.SkipWithError("cat did not echo the payload");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_BareSpawnWait)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RunWithTimeout)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RunWithTimeoutPayload)
    ->Arg(30)
    ->Arg(1 << 20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

// Repetitions of the benchmarks run interleaved in random order, so that the load of a shared
// machine falls on the bare spawn and on the runner alike; a flag on the command line still wins.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
