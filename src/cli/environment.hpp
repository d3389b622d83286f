// The environment that libraries loaded into the root process would obey. The program's own
// libcrypto never reads a configuration, but the HTTP library is loaded at run time and brings its
// own TLS stack, which would: OPENSSL_CONF can name a provider module that it then executes, and
// SSLKEYLOGFILE makes it write the session keys to any path, creating the file as root.
#pragma once

#include <string_view>

namespace halcyra::cli {

// Whether a variable is one that steers the loaded TLS or HTTP library: OPENSSL_CONF,
// OPENSSL_CONF_INCLUDE, OPENSSL_MODULES, OPENSSL_ENGINES, SSLKEYLOGFILE, SSL_CERT_FILE,
// SSL_CERT_DIR and every CURL_* variable. The proxy variables are not among them: the download
// documents that it honours them.
bool is_library_steering_variable(std::string_view name);

// Removes every such variable from the process environment. Called first in main, while the
// process has one thread and before anything is loaded with dlopen.
void scrub_library_environment();

// What every main of this program does first, while the process has one thread: the scrub above,
// then libcrypto started without reading any configuration and without teardown at exit.
void start_process();

}  // namespace halcyra::cli
