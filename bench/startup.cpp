// Start-up cost of the planning binary: a dry run with its plan printed, against starting /bin/true,
// run alternately (so both see the same load) and compared by the median of each. The ratio is what
// the product promises; the load average is printed with it, since the machine may be shared.
// Measured side by side at load 12.5 on the 2-core build machine: 3.8-4.9x (median 4.0x) while the
// program linked libzip, whose chain maps a second libcrypto, libz and libbz2 at start-up;
// 2.5-2.8x once libzip was loaded on first use (page faults of a dry run 382 -> 248).
// Measured again at load 1.2-1.7, five alternating runs of each build (both binaries copied the same
// way, since how the file entered the page cache moves the fault count): 2.37-2.71x (median 2.54x)
// -> 2.23-2.43x (median 2.27x), dry run 1.84-2.39 ms -> 1.65-2.11 ms, once the manifest was read
// once instead of twice, the key's point check used a Legendre symbol instead of an exponentiation
// and libcrypto was no longer torn down at exit; instructions of a dry run (callgrind) 5.97 M ->
// 4.98 M (/bin/true: 0.13 M), page faults 253 -> 239 (/bin/true: 49). What remains is mostly fixed
// by the link: the 98 pages of the writable segment (libcrypto's tables, 340 KiB of pointers) are
// all written by the loader's relative relocations in a position-independent binary; a build
// without PIE took 165 faults and 0.4 ms less CPU, but the address randomisation of a root process
// is worth more. Of the instructions, a third are the one Ed25519 verification and a fifth are
// OpenSSL building its method tables on first fetch of a key type, a signature and a digest.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

constexpr int kPairs = 40;

double run_once(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_DryRunVersusTrue(benchmark::State& state) {
  // HALCYRA_STARTUP_BINARY measures another build of the binary (for a before-and-after figure).
  const char* binary = std::getenv("HALCYRA_STARTUP_BINARY");
  const std::vector<const char*> dry = {binary != nullptr ? binary : HALCYRA_CLI_PATH, "--manifest-file", HALCYRA_SOURCE_DIR "/examples/halcyra.json",
                                        "--dry-run", "--plan-json"};
  const std::vector<const char*> truth = {"/bin/true"};
  double ratio = 0, dry_us = 0, true_us = 0;
  for (auto _ : state) {
    std::vector<double> a, b;
    for (int i = 0; i < kPairs; ++i) {
      a.push_back(run_once(dry));
      b.push_back(run_once(truth));
      if (a.back() < 0 || b.back() < 0) {
        state.SkipWithError("a run failed");
        return;
      }
    }
    dry_us = median(a);
    true_us = median(b);
    ratio = dry_us / true_us;
  }
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  state.counters["dry_run_us"] = dry_us;
  state.counters["true_us"] = true_us;
  state.counters["ratio"] = ratio;
  state.counters["load1"] = load[0];
}
BENCHMARK(BM_DryRunVersusTrue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
