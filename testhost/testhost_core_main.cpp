// halcyra-testhost-core: the installer program for runs inside a simulated host. It is the product's
// library and run order with one difference, the host layout, rooted at the directory named by
// HALCYRA_TESTHOST_ROOT. Without that variable it refuses to run, so it can never act on a real host.
//
// Crash sweeps drive it through two more variables, read here only (the product binary has neither):
//   HALCYRA_TESTHOST_CUT_AT=N       the run ends with _exit(77), no clean-up of any kind, at the start of
//                                   its N-th durability point (every full sync of the sys layer), as a
//                                   kill there would end it;
//   HALCYRA_TESTHOST_POINTS_FILE=F  the number of durability points the run passed is written to F when
//                                   the run ends normally, so a sweep takes the count a run reports.
#include <openssl/crypto.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "cli/run.hpp"
#include "platform/host_layout.hpp"
#include "platform/sys/syscalls.hpp"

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

// Exit status of a run cut at a durability point; distinct from every status the program reports.
constexpr int kCutStatus = 77;

long g_cut_at = 0;  // 0: never cut
std::atomic<long> g_points{0};

int count_or_cut(int /*fd*/) {
  const long n = g_points.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == g_cut_at) ::_exit(kCutStatus);
  return 0;
}

void install_cut_hook() {
  const char* cut = std::getenv("HALCYRA_TESTHOST_CUT_AT");
  if (cut != nullptr) g_cut_at = std::strtol(cut, nullptr, 10);
  if (g_cut_at > 0 || std::getenv("HALCYRA_TESTHOST_POINTS_FILE") != nullptr) {
    halcyra::sys::set_durability_hook(&count_or_cut);
  }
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
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                      nullptr);
  const char* root = std::getenv("HALCYRA_TESTHOST_ROOT");
  if (root == nullptr || root[0] != '/') {
    write_all(2, "halcyra-testhost-core: HALCYRA_TESTHOST_ROOT must name the simulated host's root\n");
    return 70;
  }
  install_cut_hook();
  const auto layout = halcyra::platform::HostLayout::rooted(root);
  const halcyra::cli::RunOutput out = halcyra::cli::run_program(argc, argv, STDIN_FILENO, layout);
  for (const auto& w : out.writes) write_all(w.fd, w.text);
  report_points();
  return out.status;
}
