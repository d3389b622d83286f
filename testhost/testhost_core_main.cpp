// halcyra-testhost-core: the installer program for runs inside a simulated host. It is the product's
// library and run order with one difference, the host layout, rooted at the directory named by
// HALCYRA_TESTHOST_ROOT. Without that variable it refuses to run, so it can never act on a real host.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "cli/run.hpp"
#include "platform/host_layout.hpp"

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
  const auto layout = halcyra::platform::HostLayout::rooted(root);
  const halcyra::cli::RunOutput out = halcyra::cli::run_program(argc, argv, STDIN_FILENO, layout);
  for (const auto& w : out.writes) write_all(w.fd, w.text);
  return out.status;
}
