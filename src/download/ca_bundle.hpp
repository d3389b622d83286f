// The web root certificates that HTTPS downloads trust: a PEM bundle compiled into the program, so
// that neither the system store nor any environment variable can widen or narrow the set at run time.
#pragma once

#include <cstddef>
#include <string_view>

namespace halcyra::download {

// The whole PEM bundle as embedded at build time (no terminating NUL counted).
std::string_view builtin_ca_bundle();
// Number of certificates in it, counted at build time.
std::size_t builtin_ca_count();

}  // namespace halcyra::download
