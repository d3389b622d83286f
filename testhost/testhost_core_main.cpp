// halcyra-testhost-core: the installer program for runs inside a simulated host. It is the product's
// library and run order with one difference, the host layout, rooted at the directory named by
// HALCYRA_TESTHOST_ROOT. Without that variable it refuses to run, so it can never act on a real host.
//
// HALCYRA_TESTHOST_TRACE names a file to which a whole-run benchmark's view of the run is appended:
// "{ns} B {label}" and "{ns} E {label}" at the start and end of each traced scope, "{ns} S" at each
// durability point (CLOCK_MONOTONIC nanoseconds, comparable with the benchmark's own clock), and at
// the end "peak_anon_kib {n}" (anonymous memory sampled every millisecond) and "hwm_kib {n}".
// Crash sweeps drive it through two more variables, read here only (the product binary has neither):
//   HALCYRA_TESTHOST_CUT_AT=N       the run ends with _exit(77), no clean-up of any kind, at the start of
//                                   its N-th durability point (every sync of the sys layer), as a
//                                   kill there would end it;
//   HALCYRA_TESTHOST_POINTS_FILE=F  the number of durability points the run passed is written to F when
//                                   the run ends normally, so a sweep takes the count a run reports.
// While the host's power log exists (testhost/power_log.hpp), every sync is recorded there, and a cut
// is recorded before the run ends: a sweep then cuts the power rather than only the process.
// A host whose macOS ships an older libcurl than this machine's has that library at the Mac's path,
// {root}/usr/lib/libcurl.4.dylib (see testhost/libcurl/): it is loaded here, before the program
// runs, and the program's own load of libcurl then finds it by its name.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "cli/environment.hpp"
#include "cli/run.hpp"
#include "os/host_layout.hpp"
#include "os/sys/syscalls.hpp"
#include "os/sys/trace_scope.hpp"
#include "power_log.hpp"

namespace {

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

int g_trace_fd = -1;

// Formats into a stack buffer: the hooks may run on a helper thread while the process runner forks,
// so they neither allocate nor lock.
void trace_line(const char* kind, const char* label) {
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char line[160];
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  const int n = std::snprintf(line, sizeof line, "%lld %s%s%s\n", ns, kind, label[0] != '\0' ? " " : "", label);
  if (n > 0) (void)::write(g_trace_fd, line, static_cast<std::size_t>(std::min(n, static_cast<int>(sizeof line) - 1)));
}

void trace_scope(const char* label, bool begin) { trace_line(begin ? "B" : "E", label); }

int trace_sync(int, halcyra::os::sys::SyncKind) {
  trace_line("S", "");
  return 0;
}

// A "Field:   123 kB" value of /proc/self/status, read without allocating; -1 when absent.
long status_kib(const char* field) {
  char text[4096];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* at = std::strstr(text, field);
  return at == nullptr ? -1 : std::strtol(at + std::strlen(field), nullptr, 10);
}

// Samples the anonymous memory while the run lasts and appends the peaks when it ends.
class MemoryProbe {
 public:
  MemoryProbe() : sampler_([this] {
      while (!done_.load()) {
        peak_ = std::max(peak_.load(), status_kib("RssAnon:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  ~MemoryProbe() {
    done_ = true;
    sampler_.join();
    char line[96];
    const int n = std::snprintf(line, sizeof line, "peak_anon_kib %ld\nhwm_kib %ld\n",
                                std::max(peak_.load(), status_kib("RssAnon:")), status_kib("VmHWM:"));
    if (n > 0) (void)::write(g_trace_fd, line, static_cast<std::size_t>(n));
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread sampler_;
};

// Exit status of a run cut at a durability point; distinct from every status the program reports.
constexpr int kCutStatus = 77;

long g_cut_at = 0;  // 0: never cut
std::atomic<long> g_points{0};

int count_or_cut(int fd, halcyra::os::sys::SyncKind kind) {
  if (g_trace_fd >= 0) trace_sync(0, kind);
  const long n = g_points.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == g_cut_at) {
    halcyra::testhost::power_log::cut();
    ::_exit(kCutStatus);
  }
  halcyra::testhost::power_log::synced(fd, kind == halcyra::os::sys::SyncKind::full);
  return 0;
}

void install_cut_hook(const std::string& root) {
  halcyra::testhost::power_log::attach(root + "/.testhost/" + std::string(halcyra::testhost::power_log::kLogLeaf));
  const char* cut = std::getenv("HALCYRA_TESTHOST_CUT_AT");
  if (cut != nullptr) g_cut_at = std::strtol(cut, nullptr, 10);
  halcyra::os::sys::set_durability_hook(&count_or_cut);
}

void report_points() {
  const char* file = std::getenv("HALCYRA_TESTHOST_POINTS_FILE");
  if (file == nullptr) return;
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  write_all(fd, std::to_string(g_points.load(std::memory_order_relaxed)) + "\n");
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  halcyra::cli::start_process();
  const char* root = std::getenv("HALCYRA_TESTHOST_ROOT");
  if (root == nullptr || root[0] != '/') {
    write_all(2, "halcyra-testhost-core: HALCYRA_TESTHOST_ROOT must name the simulated host's root\n");
    return 70;
  }
  install_cut_hook(root);
  const std::string hosts_libcurl = std::string(root) + "/usr/lib/libcurl.4.dylib";
  if (::access(hosts_libcurl.c_str(), F_OK) == 0 && ::dlopen(hosts_libcurl.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
    write_all(2, std::string("halcyra-testhost-core: cannot load the host's libcurl: ") + ::dlerror() + "\n");
    return 70;
  }
  const auto layout = halcyra::os::HostLayout::rooted(root);
  std::optional<MemoryProbe> probe;
  if (const char* trace = std::getenv("HALCYRA_TESTHOST_TRACE"); trace != nullptr && trace[0] == '/') {
    g_trace_fd = ::open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (g_trace_fd >= 0) {
      halcyra::os::sys::set_trace_hook(&trace_scope);
      probe.emplace();
    }
  }
  const halcyra::cli::RunOutput out = halcyra::cli::run_program(argc, argv, STDIN_FILENO, layout);
  probe.reset();
  for (const auto& w : out.writes) write_all(w.fd, w.text);
  report_points();
  return out.status;
}
