#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>

#include "cli/run.hpp"

namespace {

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed write to
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The installer trusts only its pinned key and its own code: libcrypto must not read an
  // openssl.cnf (named by OPENSSL_CONF from the environment, or the system one) that could load
  // providers or engines into a root process. Skipping it also keeps start-up off the disk.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                      nullptr);
  const halcyra::cli::RunOutput out = halcyra::cli::run_program(argc, argv, STDIN_FILENO);
  for (const auto& w : out.writes) write_all(w.fd, w.text);
  return out.status;
}
