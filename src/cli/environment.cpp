#include "cli/environment.hpp"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

extern char** environ;

namespace halcyra::cli {

bool is_library_steering_variable(std::string_view name) {
  // SSL_CERT_FILE and SSL_CERT_DIR would point a fallback to the system store elsewhere; the
  // download trusts only its built-in roots, so they can only mislead.
  static constexpr std::array<std::string_view, 7> kExact = {
      "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES",
      "SSLKEYLOGFILE", "SSL_CERT_FILE",      "SSL_CERT_DIR"};
  for (const auto exact : kExact) {
    if (name == exact) return true;
  }
  return name.starts_with("CURL_");
}

void scrub_library_environment() {
  std::vector<std::string> doomed;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (is_library_steering_variable(name)) doomed.emplace_back(name);
  }
  for (const auto& name : doomed) ::unsetenv(name.c_str());
}

void start_process() {
  scrub_library_environment();
  // The installer trusts only its pinned key and its own code: libcrypto must not read an
  // openssl.cnf (named by OPENSSL_CONF from the environment, or the system one) that could load
  // providers or engines into a root process. Skipping it also keeps start-up off the disk.
  // Nor does it tear its tables down at exit: the process is ending and the kernel takes the
  // memory back, and freeing them piece by piece would cost a dry run more than its planning does.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT,
                      nullptr);
}

}  // namespace halcyra::cli
