// Artifact download and verification at artifact scale, against the machine's own limits in the same
// run:
//   - hash_limit: SHA-256 + SHA-512 of the same bytes from an in-memory buffer (OpenSSL EVP): the
//     floor of any verify pass, which hashes once for the digest and once inside Ed25519.
//   - copy_limit: the same bytes copied inside the kernel (`copy_file_range`) into a new file in the
//     staging directory and fully synced: the floor of making the verified copy.
//   - verify_pass / reverify_pass: the passes over a staged artifact in the page cache, reported as a
//     ratio of the hash limit and, for the verify pass, of the slower of the two limits (its real
//     floor: the copy and the hashes run side by side).
//   - verify_pass_paired: the verify pass and both limits measured back to back in each round, and
//     the median of the rounds' ratios: the figure to read on a machine shared with other work.
//   - curl_cli / download_pass: the same loopback URL fetched by `curl -o` and by the download pass
//     (which also full-syncs the file), reported as a ratio of curl's throughput.
//   - peak_memory: a fresh process runs download + verify and reports its peak RSS (mapped artifact
//     pages included) and its peak anonymous memory (heap and stacks), for two artifact sizes.
// HALCYRA_BENCH_MIB sets the artifact size (default 1024).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "support/http_server.hpp"
#include "support/private_dir.hpp"
#include "support/test_support.hpp"
#include "transaction/artifact_passes.hpp"
#include "transaction/journal/journal.hpp"

extern char** environ;

namespace {

using namespace halcyra;
using halcyra::testing::HttpResponse;
using halcyra::testing::LoopbackHttpServer;
using halcyra::testing::private_dir;
using halcyra::testing::TempDir;
using os::fs::PrivateDir;
using transaction::TransactionJournal;
using transaction::TransactionPhase;

constexpr std::size_t kMiB = 1024 * 1024;

std::size_t artifact_bytes() {
  const char* mib = std::getenv("HALCYRA_BENCH_MIB");
  return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024) * kMiB;
}

// Incompressible bytes without a slow generator: xorshift words.
void fill(unsigned char* p, std::size_t n, std::uint64_t seed) {
  std::uint64_t x = seed | 1;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(p + i, &x, 8);
  }
}

struct Mapping {
  void* base = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (base != nullptr) ::munmap(base, size);
  }
  std::string_view text() const { return {static_cast<const char*>(base), size}; }
};

std::unique_ptr<Mapping> map_file(const std::string& path) {
  auto m = std::make_unique<Mapping>();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  m->size = static_cast<std::size_t>(st.st_size);
  m->base = ::mmap(nullptr, m->size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  return m;
}

// The development key's detached signature (the build's default pinned key).
std::string sign_with_dev_key(std::string_view message) {
  std::string hex = halcyra::testing::read_file(halcyra::testing::source_path("tests/fixtures/dev-release-key.seed")).substr(0, 64);
  unsigned char seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(std::stoi(hex.substr(static_cast<std::size_t>(2 * i), 2), nullptr, 16));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = 64;
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

// A published artifact of `bytes` on a loopback server.
struct Release {
  TempDir dir;
  std::string source = dir / "artifact.bin";
  std::string sha256;
  std::unique_ptr<LoopbackHttpServer> server = std::make_unique<LoopbackHttpServer>();

  explicit Release(std::size_t bytes) {
    {
      const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      std::vector<unsigned char> chunk(64 * kMiB);
      for (std::size_t off = 0; off < bytes; off += chunk.size()) {
        const std::size_t n = std::min(chunk.size(), bytes - off);
        fill(chunk.data(), n, off + 1);
        if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
      }
      ::close(fd);
    }
    auto mapped = map_file(source);
    sha256 = base::sha256_hex(mapped->text());
    server->serve("/artifact.bin", HttpResponse::of_file(source));
    server->serve("/artifact.bin.sig", HttpResponse::ok(sign_with_dev_key(mapped->text())));
  }
  std::string url() const { return server->url("/artifact.bin"); }
  std::string sig_url() const { return server->url("/artifact.bin.sig"); }
};

Release& release() {
  static Release r(artifact_bytes());
  return r;
}

// A transaction directory with a staging directory and a journal holding one artifact.
struct Transaction {
  TempDir dir;
  PrivateDir txdir = private_dir(dir / "txn");
  PrivateDir staging = private_dir(dir / "txn/staging");
  TransactionJournal journal;

  Transaction(const std::string& url, const std::string& sig_url, const std::string& sha256) {
    journal.transaction_generation = std::string(64, 'b');
    journal.mode = plan::PlanMode::Install;
    auto staged = transaction::staged_paths(staging.path, "agentd", url);
    journal.artifacts["agentd"] = transaction::ArtifactJournal{
        "agentd", url, sha256, sig_url, staged.downloaded_path, staged.verified_path, true, std::nullopt};
  }
  void remove(const std::string& path) { ::unlink(path.c_str()); }
};

double g_limit_seconds = 0;  // SHA-256 + SHA-512 of the artifact's bytes in memory
double g_copy_seconds = 0;   // copy_file_range + full sync of the artifact's bytes
double g_curl_seconds = 0;   // `curl -o` of the artifact

void run_or_die(const Result<>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::abort();
  }
}

// SHA-256 then SHA-512 of `n` bytes already in memory; seconds.
double hash_in_memory(const unsigned char* buf, std::size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EVP_Digest(buf, n, md, &len, EVP_sha256(), nullptr);
  EVP_Digest(buf, n, md, &len, EVP_sha512(), nullptr);
  benchmark::DoNotOptimize(md);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `artifact_bytes()` of incompressible anonymous memory, for the in-memory hash limit.
struct HashBuffer {
  std::size_t n = artifact_bytes();
  unsigned char* buf = static_cast<unsigned char*>(
      ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  HashBuffer() { fill(buf, n, 7); }
  ~HashBuffer() { ::munmap(buf, n); }
};

// Copies the file behind `in` into a new file `copy` with copy_file_range and fully syncs it;
// seconds, or a negative value when the copy failed. The copy is removed afterwards, untimed.
double copy_and_sync(int in, const std::string& copy) {
  const auto t0 = std::chrono::steady_clock::now();
  const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  off_t offset = 0;
  while (::copy_file_range(in, &offset, out, nullptr, std::size_t{1} << 30, 0) > 0) {
  }
  const bool ok = offset == static_cast<off_t>(artifact_bytes()) && ::fsync(out) == 0;
  ::close(out);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::unlink(copy.c_str());
  return ok ? s : -1;
}

void BM_hash_limit(benchmark::State& state) {
  const HashBuffer b;
  double total = 0;
  for (auto _ : state) total += hash_in_memory(b.buf, b.n);
  g_limit_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.n));
}

void report_ratio(benchmark::State& state, double seconds, double reference, const char* name) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(artifact_bytes()));
  if (reference > 0) state.counters[name] = reference / seconds;
}

void BM_copy_limit(benchmark::State& state) {
  Release& r = release();
  Transaction t(r.url(), r.sig_url(), r.sha256);
  const int in = ::open(r.source.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string copy = t.staging.path + "/copy";
  double total = 0;
  for (auto _ : state) {
    const double s = copy_and_sync(in, copy);
    if (s < 0) state.SkipWithError("copy failed");
    total += s;
  }
  ::close(in);
  g_copy_seconds = total / static_cast<double>(state.iterations());
  report_ratio(state, g_copy_seconds, 0, "");
}

// An artifact staged by one download pass, for verify passes run over and over.
struct VerifyRig {
  Release& r = release();
  Transaction t{r.url(), r.sig_url(), r.sha256};
  decltype(download::build_http_client()) client = download::build_http_client();
  download::RetryPolicy policy = download::RetryPolicy::package_run();
  transaction::PassContext ctx{t.txdir, t.staging, *client, policy};

  VerifyRig() { run_or_die(transaction::download_pass(t.journal, ctx)); }
  // Back to the "downloaded" phase with no verified copy.
  void reset() {
    t.remove(t.journal.artifacts["agentd"].verified_path);
    t.journal.phase = TransactionPhase::Downloaded;
  }
  // One verify pass; seconds.
  double verify() {
    const auto t0 = std::chrono::steady_clock::now();
    run_or_die(transaction::verify_pass(t.journal, ctx));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

void BM_verify_pass(benchmark::State& state) {
  VerifyRig rig;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.reset();
    state.ResumeTiming();
    total += rig.verify();
  }
  const double seconds = total / static_cast<double>(state.iterations());
  report_ratio(state, seconds, g_limit_seconds, "ratio_to_hash_limit");
  state.counters["ratio_to_limit"] = std::max(g_limit_seconds, g_copy_seconds) / seconds;
}

// The verify pass and its limit measured back to back, round after round, each round's ratio taken
// on its own: on a machine shared with other work a load that comes and goes then weighs on both
// sides of a ratio alike. Reported: the median round's ratio, and the spread.
void BM_verify_pass_paired(benchmark::State& state) {
  VerifyRig rig;
  const HashBuffer b;
  const int in = ::open(rig.r.source.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<double> ratios;
  for (auto _ : state) {
    const double hash = hash_in_memory(b.buf, b.n);
    const double copy = copy_and_sync(in, rig.t.staging.path + "/copy");
    if (copy < 0) state.SkipWithError("copy failed");
    rig.reset();
    ratios.push_back(std::max(hash, copy) / rig.verify());
  }
  ::close(in);
  std::sort(ratios.begin(), ratios.end());
  state.counters["median_ratio_to_limit"] = ratios[ratios.size() / 2];
  state.counters["min_ratio_to_limit"] = ratios.front();
  state.counters["max_ratio_to_limit"] = ratios.back();
}

void BM_reverify_pass(benchmark::State& state) {
  Release& r = release();
  Transaction t(r.url(), r.sig_url(), r.sha256);
  auto client = download::build_http_client();
  download::RetryPolicy policy = download::RetryPolicy::package_run();
  const transaction::PassContext ctx{t.txdir, t.staging, *client, policy};
  run_or_die(transaction::run_artifact_passes(t.journal, ctx));
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    run_or_die(transaction::reverify_pass(t.journal, ctx));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  report_ratio(state, total / static_cast<double>(state.iterations()), g_limit_seconds, "ratio_to_hash_limit");
}

int spawn_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_curl_cli(benchmark::State& state) {
  Release& r = release();
  TempDir out;
  double total = 0;
  for (auto _ : state) {
    ::unlink((out / "artifact.bin").c_str());
    const auto t0 = std::chrono::steady_clock::now();
    if (spawn_wait({"curl", "-s", "-o", out / "artifact.bin", r.url()}) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  g_curl_seconds = total / static_cast<double>(state.iterations());
  report_ratio(state, g_curl_seconds, 0, "");
}

void BM_download_pass(benchmark::State& state) {
  Release& r = release();
  Transaction t(r.url(), r.sig_url(), r.sha256);
  auto client = download::build_http_client();
  download::RetryPolicy policy = download::RetryPolicy::package_run();
  const transaction::PassContext ctx{t.txdir, t.staging, *client, policy};
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    t.remove(t.journal.artifacts["agentd"].downloaded_path);
    t.journal.phase.reset();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    run_or_die(transaction::download_pass(t.journal, ctx));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  report_ratio(state, total / static_cast<double>(state.iterations()), g_curl_seconds, "ratio_to_curl");
}

// Peak memory of download + verify in a fresh process (see probe_main).
void BM_peak_memory(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
  Release r(bytes);
  TempDir out;
  for (auto _ : state) {
    const std::string report = out / "report";
    const int rc = spawn_wait({"/proc/self/exe", "--probe", r.url(), r.sig_url(), r.sha256, out.path(), report});
    if (rc != 0) {
      state.SkipWithError("probe failed");
      return;
    }
    std::ifstream in(report);
    double rss_kib = 0, anon_kib = 0;
    in >> rss_kib >> anon_kib;
    state.counters["peak_rss_MiB"] = rss_kib / 1024;
    state.counters["peak_anon_MiB"] = anon_kib / 1024;
    state.counters["artifact_MiB"] = static_cast<double>(bytes / kMiB);
  }
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

// The probe process: download + verify one artifact, sampling its anonymous memory meanwhile.
int probe_main(char** argv) {
  std::atomic<bool> done{false};
  std::atomic<long> peak_anon{0};
  std::thread sampler([&] {
    while (!done) {
      const long anon = status_kib("RssAnon:");
      if (anon > peak_anon) peak_anon = anon;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int rc = 0;
  {
    const std::string work = std::string(argv[5]);
    PrivateDir txdir = private_dir(work + "/txn");
    PrivateDir staging = private_dir(work + "/txn/staging");
    TransactionJournal journal;
    journal.transaction_generation = std::string(64, 'c');
    journal.mode = plan::PlanMode::Install;
    auto staged = transaction::staged_paths(staging.path, "agentd", argv[2]);
    journal.artifacts["agentd"] = transaction::ArtifactJournal{
        "agentd", argv[2], argv[4], argv[3], staged.downloaded_path, staged.verified_path, true, std::nullopt};
    auto client = download::build_http_client();
    download::RetryPolicy policy = download::RetryPolicy::package_run();
    if (!client || !transaction::run_artifact_passes(journal, {txdir, staging, *client, policy})) rc = 1;
    ::unlink(staged.downloaded_path.c_str());
    ::unlink(staged.verified_path.c_str());
    ::unlink((txdir.path + "/transaction-journal.json").c_str());
    ::rmdir(staging.path.c_str());
    ::rmdir(txdir.path.c_str());
  }
  done = true;
  sampler.join();
  std::ofstream(argv[6]) << status_kib("VmHWM:") << " " << peak_anon.load() << "\n";
  return rc;
}

BENCHMARK(BM_hash_limit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_copy_limit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_verify_pass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_verify_pass_paired)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_reverify_pass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_curl_cli)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_download_pass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_peak_memory)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(64)->Arg(1024);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string_view(argv[1]) == "--probe") return probe_main(argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
