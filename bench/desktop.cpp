// The Desktop checks against this machine's own limits, measured in the same run:
// - the app_tree_v1 digest of a 1 GiB / 20,000-file bundle against plain SHA-256 over the same
//   bytes read from the page cache (counter digest_vs_sha256, the goal is >= 0.8);
// - the archive check of a 100,000-entry zip (directory and local headers only);
// - the sampled peak anonymous memory (RssAnon) of a whole desktop_install of that bundle, which
//   must stay flat in the bundle's size (counter install_anon_peak_MiB, the whole process, and
//   install_anon_growth_MiB, the part over what the forked child inherited; the goal is <= 64).
// The bundle is 64 MiB by default so that `make bench` stays short; the full-size figures
// come from HALCYRA_BENCH_DESKTOP_MIB=1024 (about 4 GiB of scratch space in TMPDIR).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <malloc.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <ctime>
#include <vector>

#include "base/sha256.hpp"
#include "download/mapped_file.hpp"
#include "macos/desktop/app_tree_digest.hpp"
#include "macos/desktop/archive_check.hpp"
#include "macos/desktop/desktop_publish.hpp"
#include "support/private_dir.hpp"
#include "support/simulated_host.hpp"
#include "support/test_support.hpp"

namespace {

namespace sfs = std::filesystem;
using namespace halcyra;
using namespace halcyra::macos::desktop;

constexpr std::size_t kFiles = 20'000;

std::size_t bundle_mib() {
  const char* v = std::getenv("HALCYRA_BENCH_DESKTOP_MIB");
  return v ? static_cast<std::size_t>(std::stoul(v)) : 64;
}

void write_bytes(const std::string& path, const std::string& bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::fchmod(fd, mode);
  ::close(fd);
}

// A bundle of kFiles files in 100 directories, bundle_mib() MiB of incompressible bytes in all.
struct Bundle {
  halcyra::testing::TempDir tmp;
  std::string root = tmp / "Halcyra.app";
  std::vector<std::string> files;
  std::uint64_t bytes = 0;

  Bundle() {
    const std::size_t per_file = bundle_mib() * 1024 * 1024 / kFiles;
    std::mt19937_64 gen(42);
    std::string chunk(per_file, '\0');
    sfs::create_directories(root + "/Contents/MacOS");
    write_bytes(root + "/Contents/Info.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                "<key>CFBundleExecutable</key>\n<string>Halcyra</string>\n"
                "<key>CFBundleIdentifier</key>\n<string>ai.halcyra.desktop</string>\n"
                "</dict>\n</plist>\n",
                0644);
    write_bytes(root + "/Contents/MacOS/Halcyra", "#!/bin/sh\n", 0755);
    for (std::size_t i = 0; i < kFiles; ++i) {
      const std::string dir = root + "/Contents/Resources/d" + std::to_string(i % 100);
      if (i < 100) sfs::create_directories(dir);
      for (std::size_t k = 0; k + 8 <= chunk.size(); k += 8) {
        const std::uint64_t v = gen();
        std::memcpy(chunk.data() + k, &v, 8);
      }
      const std::string f = dir + "/f" + std::to_string(i);
      write_bytes(f, chunk, 0644);
      files.push_back(f);
      bytes += chunk.size();
    }
    // Written back before anything is timed: the hashing passes then read from a settled cache.
    ::sync();
  }
};

Bundle& bundle() {
  static Bundle b;
  return b;
}

// The fastest of a benchmark's iterations, in wall-clock and in process CPU seconds: on a loaded
// machine the best pass is the one least disturbed by other work, and CPU time shows the cost
// regardless of how long the process waited for a core.
struct Best {
  double real = 1e300;
  double cpu = 1e300;
};

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <class F>
void timed(Best& best, F&& body) {
  const auto real0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  body();
  best.cpu = std::min(best.cpu, cpu_seconds() - cpu0);
  best.real = std::min(best.real, std::chrono::duration<double>(std::chrono::steady_clock::now() - real0).count());
}

Best g_plain;

void BM_PlainSha256OfTheSameBytes(benchmark::State& state) {
  Bundle& b = bundle();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) timed(g_plain, [&] {
    base::Sha256 sha;
    for (const auto& f : b.files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n = 0;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      }
      ::close(fd);
    }
    benchmark::DoNotOptimize(sha.finish_hex());
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.bytes));
  state.counters["best_MiB_per_s"] = static_cast<double>(b.bytes) / g_plain.real / (1024.0 * 1024.0);
}

// Counters digest_vs_sha256 (best wall-clock pass) and digest_vs_sha256_cpu (best CPU pass): the
// speed of the digest as a fraction of plain SHA-256 over the same bytes, measured just before.
void BM_AppTreeDigest(benchmark::State& state) {
  Bundle& b = bundle();
  Best best;
  for (auto _ : state) timed(best, [&] {
    auto d = desktop_app_tree_digest(b.root);
    if (!d) state.SkipWithError(d.error().message().c_str());
    benchmark::DoNotOptimize(d);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.bytes));
  state.counters["best_MiB_per_s"] = static_cast<double>(b.bytes) / best.real / (1024.0 * 1024.0);
  state.counters["digest_vs_sha256"] = g_plain.real / best.real;
  state.counters["digest_vs_sha256_cpu"] = g_plain.cpu / best.cpu;
}

void BM_ArchiveCheck100kEntries(benchmark::State& state) {
  static halcyra::testing::TempDir tmp;
  static const std::string path = [] {
    const std::string p = tmp / "many.zip";
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    zip_dir_add(za, "Halcyra.app", 0);
    for (int i = 1; i < 100'000; ++i) {
      zip_source_t* s = zip_source_buffer(za, "x", 1, 0);
      const auto idx = zip_file_add(za, ("Halcyra.app/Contents/f" + std::to_string(i)).c_str(), s, 0);
      zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    }
    zip_close(za);
    return p;
  }();
  for (auto _ : state) {
    auto r = validate_desktop_archive(path);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["entries"] = 100'000;
}

long rss_anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A whole desktop_install in a child process on a rooted host with the stand-in tools; the child
// samples its own RssAnon every 2 ms and reports the peak through a pipe.
void BM_DesktopInstallPeakAnonymousMemory(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  Bundle& b = bundle();
  halcyra::testing::TempDir tmp;
  // A rooted host whose tools are the simulated host's stand-ins (they find the host by its
  // ".testhost" directory); the bundle is sealed as the release pipeline signs it.
  const std::string host_root = tmp / "host";
  for (const char* d : {"", "/.testhost", "/Applications", "/usr", "/usr/bin", "/usr/sbin"}) {
    ::mkdir((host_root + d).c_str(), 0755);
  }
  const std::string tool = halcyra::testing::SimulatedHost::testhost_binary();
  for (const char* t : {"/usr/bin/ditto", "/usr/bin/codesign", "/usr/sbin/spctl", "/usr/bin/syspolicy_check",
                        "/usr/bin/xcrun", "/usr/bin/plutil"}) {
    ::symlink(tool.c_str(), (host_root + t).c_str());
  }
  if (std::system(("'" + tool + "' seal --team HALCYRA123 '" + b.root + "'").c_str()) != 0) std::abort();
  // A stored (uncompressed) archive: the bytes are incompressible anyway.
  const std::string zip = tmp / "Halcyra.zip";
  if (std::system(("cd '" + tmp.path() + "' && ln -s '" + b.root + "' Halcyra.app && zip -qr0 Halcyra.zip Halcyra.app").c_str()) != 0) {
    std::abort();
  }
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::atomic<bool> done{false};
      ::malloc_trim(0);  // free heap inherited from the earlier benchmarks goes back first
      const long baseline = rss_anon_kib();
      std::atomic<long> peak{baseline};
      std::thread sampler([&] {
        while (!done) {
          peak = std::max(peak.load(), rss_anon_kib());
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      DesktopHost host{os::HostLayout::rooted(host_root), 501, 20, std::nullopt, std::nullopt};
      auto backup = halcyra::testing::private_dir(tmp / "backup");
      const int zfd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
      std::string sha;
      {
        auto mapped = download::MappedFile::map(zfd, zip);
        if (!mapped) ::_exit(2);
        sha = base::sha256_hex(mapped->bytes());
      }
      auto installed = desktop_install(host, host.canonical_path(), {zfd, zip}, sha, backup);
      ::close(zfd);
      done = true;
      sampler.join();
      const long result[2] = {installed ? peak.load() - baseline : -1, peak.load()};
      if (!installed) std::fprintf(stderr, "%s\n", installed.error().message().c_str());
      (void)::write(fds[1], result, sizeof result);
      ::_exit(0);
    }
    ::close(fds[1]);
    long peak_kib[2] = {-1, -1};
    (void)::read(fds[0], peak_kib, sizeof peak_kib);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (peak_kib[0] < 0) {
      state.SkipWithError("desktop_install failed");
      return;
    }
    state.counters["install_anon_growth_MiB"] = static_cast<double>(peak_kib[0]) / 1024.0;
    state.counters["install_anon_peak_MiB"] = static_cast<double>(peak_kib[1]) / 1024.0;
    sfs::remove_all(host_root + "/Applications/Halcyra.app");
    sfs::remove_all(tmp / "backup");
  }
  state.counters["bundle_MiB"] = static_cast<double>(b.bytes) / (1024.0 * 1024.0);
}

}  // namespace

BENCHMARK(BM_PlainSha256OfTheSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_AppTreeDigest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ArchiveCheck100kEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopInstallPeakAnonymousMemory)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
