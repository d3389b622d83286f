// What the managed-home durable write costs over the bare minimum of a durable replace. Both run in
// the same process on the same filesystem: the raw baseline is one exclusive create, write, fsync,
// rename and directory fsync, the least any crash-safe replace can do. secure_atomic_write adds the
// walk from the home descriptor, the identity-checked exchange and the final validation.
//
// peak_rss_growth_MiB shows that the written bytes are never copied: the caller's buffer is the
// only copy in memory (the 64 MiB case would grow by 64 if the primitive buffered the data).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "os/fs/managed_file.hpp"
#include "os/fs/managed_root.hpp"
#include "support/test_support.hpp"

namespace {

using halcyra::os::fs::ManagedRoot;

double peak_rss_mib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

struct Home {
  halcyra::testing::TempDir tmp;
  std::string home = tmp / "home";
  ManagedRoot root;

  Home() {
    ::mkdir(home.c_str(), 0700);
    ::mkdir((home + "/.halcyra").c_str(), 0700);
    auto r = halcyra::os::fs::secure_root(home, ::geteuid(), ::getegid());
    if (!r) std::abort();
    root = std::move(*r);
  }
};

std::string payload(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
  return data;
}

void BM_SecureAtomicWrite(benchmark::State& state) {
  Home h;
  const std::string data = payload(static_cast<std::size_t>(state.range(0)));
  const std::string path = h.home + "/.halcyra/target";
  const double rss_before = peak_rss_mib();
  for (auto _ : state) {
    auto r = halcyra::os::fs::secure_atomic_write(h.root, path, data, 0600);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.counters["peak_rss_growth_MiB"] = peak_rss_mib() - rss_before;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RawDurableReplace(benchmark::State& state) {
  Home h;
  const std::string data = payload(static_cast<std::size_t>(state.range(0)));
  const std::string dir = h.home + "/.halcyra";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    int fd = ::openat(dfd, "tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    ::renameat(dfd, "tmp", dfd, "target");
    ::fsync(dfd);
  }
  ::close(dfd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_RawDurableReplace)->Arg(4096)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SecureAtomicWrite)->Arg(4096)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
