// libzip, loaded on first use. The Desktop archive check reads the zip directory itself
// (zip_directory.hpp) and words what it refuses as libzip does, which is what the library is
// still loaded for; linking it would make every start-up of the program map it and its compression and crypto
// libraries (a second libcrypto among them): most of a dry run's start-up cost. The table is
// resolved once per process and never unloaded. On macOS, where no system libzip exists, the
// library is linked into the program and the table points at it.
//
// Internal to the Desktop module: only archive_check.cpp includes it.
#pragma once

#include <zip.h>

#include "errors/installer_error.hpp"

namespace halcyra::macos::desktop::zip_library {

struct Api {
  decltype(&::zip_error_init_with_code) error_init_with_code;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_error_fini) error_fini;
};

// The loaded library, or HostStep `step` naming why it could not be loaded (missing library,
// missing symbol, or a dynamic-loader variable in the environment). The outcome is computed once;
// later calls return the same answer.
Result<const Api*> api(const char* step);

}  // namespace halcyra::macos::desktop::zip_library
