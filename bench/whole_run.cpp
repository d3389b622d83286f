// A whole fresh install on the simulated Mac (the test program as root, a signed release with a
// 64 MiB agentd and a Desktop bundle of the chosen size on the loopback server), broken down by
// phase from the test program's trace, next to what this machine cannot avoid for the same work,
// measured in the same run:
//   - `curl -o` of the two artifact URLs,
//   - SHA-256 and SHA-512 of the same bytes,
//   - extracting the Desktop zip with the same extractor,
//   - SHA-256 of every file of the extracted tree,
//   - one run of each external check of the new bundle (codesign --verify, spctl --assess, and
//     syspolicy_check where the Mac has it),
//   - as many durable renames (write, full sync, rename, directory sync) as the install made
//     durability points, two points to a rename.
// Reported: the install's time as a ratio of the floor's sum, its peak anonymous memory, and each
// phase's share. A phase's time is that of its innermost traced scope, except that a host command
// inside another phase (the extractor, the health check's status calls) counts for that phase.
//
// HALCYRA_BENCH_WHOLE_RUN_MIB lists Desktop payload sizes in MiB (default "16", to keep `make bench`
// short); "256,1024" compares memory across artifact sizes. HALCYRA_BENCH_KEEP_TRACE names a file
// that receives the last run's raw trace, and "{that name}.calls" the simulated host's log of the
// host commands the run made. Needs root (the simulated host does).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/release_fixture.hpp"

namespace {

using namespace halcyra::testing;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kAgentdBytes = 64 * kMiB;

double monotonic_seconds() {
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <class F>
double timed(F&& f) {
  const double t0 = monotonic_seconds();
  f();
  return monotonic_seconds() - t0;
}

struct Trace {
  std::map<std::string, double> phase_seconds;  // by phase, "other" for time outside every scope
  long durability_points = 0;
  long peak_anon_kib = -1;
  long hwm_kib = -1;
};

// Attributes every stretch between two trace lines to the phase open at that moment.
Trace read_trace(const std::string& path, double start, double end) {
  Trace t;
  std::ifstream in(path);
  std::vector<std::string> open;
  double last = start;
  auto current = [&]() -> std::string {
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      if (*it != "host_command") return *it;
    }
    return open.empty() ? "other" : open.back();
  };
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first, kind, label;
    fields >> first >> kind >> label;
    if (first == "peak_anon_kib") t.peak_anon_kib = std::stol(kind);
    if (first == "hwm_kib") t.hwm_kib = std::stol(kind);
    if (first.empty() || !std::isdigit(static_cast<unsigned char>(first[0])) || kind.empty()) continue;
    const double at = static_cast<double>(std::stoll(first)) * 1e-9;
    t.phase_seconds[current()] += at - last;
    last = at;
    if (kind == "S") ++t.durability_points;
    if (kind == "B") open.push_back(label);
    if (kind == "E" && !open.empty()) open.pop_back();
  }
  t.phase_seconds[current()] += end - last;
  return t;
}

int run(const std::vector<std::string>& argv) {
  const HostRun r = run_process(argv, {"PATH=/usr/bin:/bin"}, {}, std::nullopt, std::nullopt, 600);
  if (r.status != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
  return r.status;
}

// SHA-256 and SHA-512 of a file's bytes, each streamed through a cache-sized buffer.
void hash_both(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(kMiB);
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha512()}) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    off_t offset = 0;
    for (ssize_t n; (n = ::pread(fd, buffer.data(), buffer.size(), offset)) > 0; offset += n)
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  ::close(fd);
}

void hash_tree(const std::string& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(kMiB);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
  }
}

void durable_renames(const std::string& dir, long count) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string text(2048, 'j');
  for (long i = 0; i < count; ++i) {
    const int fd = ::openat(dfd, "tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::renameat(dfd, "tmp", dfd, "target");
    ::fsync(dfd);
  }
  ::close(dfd);
}

void BM_WholeFreshInstall(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the simulated host needs root");
    return;
  }
  const std::size_t payload = static_cast<std::size_t>(state.range(0)) * kMiB;
  ReleaseOptions options;
  options.agentd_padding_bytes = kAgentdBytes - std::min(kAgentdBytes, fs::file_size(SimulatedHost::testhost_binary()));
  options.desktop_payload_bytes = payload;
  for (auto _ : state) {
    state.PauseTiming();
    // Caught, so that a fixture that cannot be built still ends the host it started.
    std::optional<HostWithRelease> built;
    try {
      built.emplace(options);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    HostWithRelease& fixture = *built;
    SimulatedHost& host = fixture.host;
    host.scenario("launchd-throttle-seconds", "0");
    TempDir scratch;
    const std::string trace = scratch / "trace";
    state.ResumeTiming();

    const double start = monotonic_seconds();
    const HostRun install = host.run_installer({"--macos-pkg-postinstall", "--manifest-file",
                                                fixture.release.manifest_path()},
                                               {"HALCYRA_TESTHOST_TRACE=" + trace}, 600);
    const double end = monotonic_seconds();
    state.PauseTiming();
    if (install.status != 0) {
      state.SkipWithError(("install failed: " + install.err).c_str());
      return;
    }
    const Trace t = read_trace(trace, start, end);
    if (const char* keep = std::getenv("HALCYRA_BENCH_KEEP_TRACE")) {
      fs::copy_file(trace, keep, fs::copy_options::overwrite_existing);
      fs::copy_file(host.path("/.testhost/calls.log"), std::string(keep) + ".calls",
                    fs::copy_options::overwrite_existing);
    }

    // The floor, measured now on the same bytes.
    const auto m = nlohmann::json::parse(fixture.release.manifest_text());
    const std::string agentd_url = m["download_urls"].begin().value()["agentd"]["url"];
    const std::string desktop_url = m["desktop_downloads"]["desktop"]["platforms"].begin().value()["url"];
    std::map<std::string, double> floor;
    floor["curl"] = timed([&] {
      run({"/usr/bin/curl", "-s", "-o", scratch / "agentd", agentd_url});
      run({"/usr/bin/curl", "-s", "-o", scratch / "desktop.zip", desktop_url});
    });
    floor["hashes"] = timed([&] {
      hash_both(fixture.release.agentd_path());
      hash_both(fixture.release.desktop_zip_path());
    });
    fs::create_directories(scratch / "extract");
    floor["extraction"] = timed([&] {
      run({SimulatedHost::testhost_binary(), "run", scratch.path(), "ditto", "-x", "-k",
           fixture.release.desktop_zip_path(), scratch / "extract"});
    });
    floor["tree_hash"] = timed([&] { hash_tree(scratch / "extract"); });
    // One run of each check the install cannot skip on the new bundle: its code signature, the
    // Gatekeeper assessment (whose verdict is the notarization check) and, where the Mac ships it,
    // the distribution assessment; the same simulated tools the install runs.
    const std::string app = scratch / "extract/Halcyra.app";
    const bool syspolicy = fs::exists(host.path("/usr/bin/syspolicy_check"));
    floor["external_checks"] = timed([&] {
      run({SimulatedHost::testhost_binary(), "run", host.root(), "codesign", "--verify", "--deep", "--strict", app});
      run({SimulatedHost::testhost_binary(), "run", host.root(), "spctl", "--assess", "--type", "execute", "-v", app});
      if (syspolicy) run({SimulatedHost::testhost_binary(), "run", host.root(), "syspolicy_check", "distribution", app});
    });
    floor["durable_renames"] = timed([&] { durable_renames(scratch.path(), t.durability_points / 2); });
    double floor_sum = 0;
    for (const auto& [name, s] : floor) floor_sum += s;

    const double seconds = end - start;
    state.counters["install_s"] = seconds;
    state.counters["floor_s"] = floor_sum;
    state.counters["ratio_to_floor"] = seconds / floor_sum;
    state.counters["peak_anon_MiB"] = static_cast<double>(t.peak_anon_kib) / 1024;
    state.counters["peak_rss_MiB"] = static_cast<double>(t.hwm_kib) / 1024;
    state.counters["durability_points"] = static_cast<double>(t.durability_points);
    state.counters["desktop_zip_MiB"] =
        static_cast<double>(fs::file_size(fixture.release.desktop_zip_path())) / static_cast<double>(kMiB);
    for (const auto& [phase, s] : t.phase_seconds) state.counters["phase_" + phase + "_s"] = s;
    for (const auto& [name, s] : floor) state.counters["floor_" + name + "_s"] = s;
    state.ResumeTiming();
  }
}

std::vector<long> payload_sizes() {
  const char* text = std::getenv("HALCYRA_BENCH_WHOLE_RUN_MIB");
  std::vector<long> sizes;
  std::stringstream list(text != nullptr ? text : "16");
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) sizes.push_back(std::stol(item));
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  auto* b = benchmark::RegisterBenchmark("BM_WholeFreshInstall", BM_WholeFreshInstall);
  for (long mib : payload_sizes()) b->Arg(mib);
  b->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
