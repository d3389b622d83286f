// Durable-write costs of the transaction layer, each next to the raw cost of the one durable
// replace they are built from (write, full sync, rename, directory sync), measured in the same run
// on the same filesystem. A journal persist is one such replace; the cleanup of N entries is N
// deletions with two ledger replaces and one directory sync around each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "journal/journal_fixture.hpp"
#include "support/test_support.hpp"
#include "transaction/cleanup/cleanup.hpp"
#include "transaction/cleanup/cleanup_ledger.hpp"
#include "transaction/journal/journal.hpp"

namespace {

using namespace halcyra::transaction;
using halcyra::testing::TempDir;

halcyra::os::fs::PrivateDir open_private(const std::string& path) {
  return {path, halcyra::os::sys::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          ::geteuid(), ::getegid()};
}

// The floor: one exclusive temporary, all bytes, fsync, rename over the target, fsync of the dir.
void raw_durable_replace(int dir_fd, const std::string& bytes) {
  int fd = ::openat(dir_fd, "raw.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 || ::renameat(dir_fd, "raw.tmp", dir_fd, "raw") != 0 ||
      ::fsync(dir_fd) != 0)
    std::abort();
}

std::string full_journal_text() { return *serialize_journal(test::full_journal()); }

void BM_RawDurableReplace_JournalSize(benchmark::State& state) {
  TempDir dir;
  auto tx = open_private(dir.path());
  const std::string bytes = full_journal_text();
  for (auto _ : state) raw_durable_replace(tx.fd.get(), bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RawDurableReplace_JournalSize)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PersistFullJournal(benchmark::State& state) {
  TempDir dir;
  auto tx = open_private(dir.path());
  const TransactionJournal journal = test::full_journal();
  for (auto _ : state) {
    if (!persist_journal(tx, journal)) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * full_journal_text().size()));
}
BENCHMARK(BM_PersistFullJournal)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ParseFullJournal(benchmark::State& state) {
  const std::string text = full_journal_text();
  for (auto _ : state) benchmark::DoNotOptimize(parse_journal(text));
}
BENCHMARK(BM_ParseFullJournal)->Unit(benchmark::kMicrosecond);

// A finished transaction directory of `entries` entries: ten subdirectories sharing the files.
std::string build_tree(const TempDir& parent, int entries) {
  const std::string root = parent / "tx";
  ::mkdir(root.c_str(), 0700);
  const int dirs = 10;
  for (int d = 0; d < dirs; ++d) ::mkdir((root + "/d" + std::to_string(d)).c_str(), 0700);
  for (int f = 0; f < entries - dirs; ++f) {
    const std::string path = root + "/d" + std::to_string(f % dirs) + "/f" + std::to_string(f);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "x", 1) != 1) std::abort();
    ::close(fd);
  }
  return root;
}

// The size of the ledger while the tree above is being deleted: what every ledger persist writes.
std::string ledger_text_for(int entries) {
  CleanupLedger l;
  l.original_leaf_hex = hex_encode("1.2.3-aarch64-apple-darwin-0123456789abcdef");
  l.tombstone_leaf = tombstone_name(2049, 1234567);
  l.cursor = CleanupCursor::Deleting;
  for (int i = 0; i < entries; ++i)
    l.entries.push_back({hex_encode("d" + std::to_string(i % 10) + "/f" + std::to_string(i)),
                         {2049, 1234567u + static_cast<unsigned>(i), 0, 0, 0100600, 1, 0, 1}});
  return *serialize_cleanup_ledger(l);
}

void BM_RawDurableReplace_LedgerSize(benchmark::State& state) {
  TempDir dir;
  auto d = open_private(dir.path());
  const std::string bytes = ledger_text_for(static_cast<int>(state.range(0)));
  for (auto _ : state) raw_durable_replace(d.fd.get(), bytes);
  state.counters["ledger_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_RawDurableReplace_LedgerSize)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RetainedTreeCleanup(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    TempDir parent;
    const std::string root = build_tree(parent, entries);
    struct stat st {};
    ::lstat(root.c_str(), &st);
    state.ResumeTiming();
    auto r =
        retained_tree_cleanup(root, device_number(st.st_dev), st.st_ino, ::geteuid(), ::getegid());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.counters["entries"] = entries;
  state.counters["seconds_per_entry"] =
      benchmark::Counter(static_cast<double>(entries) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RetainedTreeCleanup)
    ->Arg(10)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
