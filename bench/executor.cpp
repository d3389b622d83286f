// A fresh install on the fake platform, end to end (fence, locks, predecessor scan, downloads from a
// loopback server, every journal write, commit and ledger-backed deletion of the transaction
// directory), with its durable writes counted, next to the raw cost of the same number of
// write + full sync + rename + directory sync operations on the same file system.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "executor/txn_fixture.hpp"
#include "os/sys/syscalls.hpp"

namespace {

std::atomic<long> g_syncs{0};
std::atomic<long> g_renames{0};
std::atomic<long> g_journal_renames{0};

int count_sync(int, halcyra::os::sys::SyncKind kind) {
  if (kind == halcyra::os::sys::SyncKind::full) ++g_syncs;
  return 0;
}

}  // namespace

// Counts every rename of the process (the executor's libraries are linked into this program, so
// their renameat resolves here first) and forwards it to the C library.
extern "C" int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  using Fn = int (*)(int, const char*, int, const char*);
  static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "renameat"));
  ++g_renames;
  if (std::strcmp(newpath, "transaction-journal.json") == 0) ++g_journal_renames;
  return next(olddirfd, oldpath, newdirfd, newpath);
}

namespace {

using namespace halcyra;
using namespace halcyra::testing;

long g_install_renames = 0;

void BM_FreshInstall(benchmark::State& state) {
  LoopbackHttpServer server;
  const Release r(server, "1.5.0");
  os::sys::set_durability_hook(&count_sync);
  long syncs = 0, renames = 0, persists = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto host = std::make_unique<TxnHost>();
    plan::Plan p = host->plan_for(r);
    const auto req = host->request();
    g_syncs = 0;
    g_renames = 0;
    g_journal_renames = 0;
    state.ResumeTiming();
    const auto run = transaction::run_package_transaction(p, r.manifest, req);
    state.PauseTiming();
    if (!run) state.SkipWithError(run.error().message().c_str());
    syncs = g_syncs;
    renames = g_renames;
    persists = g_journal_renames;
    host.reset();
    state.ResumeTiming();
  }
  os::sys::set_durability_hook(nullptr);
  g_install_renames = renames;
  state.counters["full_syncs"] = static_cast<double>(syncs);
  state.counters["renames"] = static_cast<double>(renames);
  state.counters["journal_persists"] = static_cast<double>(persists);
}
BENCHMARK(BM_FreshInstall)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: as many durable replaces of a 2 KiB file (the size of a journal) as the install made
// renames, each an exclusive temporary, write, fsync, rename and directory fsync.
void BM_RawDurableWrites(benchmark::State& state) {
  const long n = g_install_renames > 0 ? g_install_renames : 100;
  TempDir dir;
  const int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string bytes(2048, 'j');
  for (auto _ : state) {
    for (long i = 0; i < n; ++i) {
      const int fd = ::openat(dfd, "tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
          ::fsync(fd) != 0 || ::close(fd) != 0 || ::renameat(dfd, "tmp", dfd, "journal") != 0 ||
          ::fsync(dfd) != 0) {
        state.SkipWithError("durable write failed");
        break;
      }
    }
  }
  ::close(dfd);
  state.counters["writes"] = static_cast<double>(n);
}
BENCHMARK(BM_RawDurableWrites)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
