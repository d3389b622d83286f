#include "cli/environment.hpp"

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

}  // namespace halcyra::cli
