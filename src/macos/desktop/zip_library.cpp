#include "macos/desktop/zip_library.hpp"

#include <optional>
#include <string>
#include <utility>

#if !defined(__APPLE__)
#include <dlfcn.h>

#include "base/loader_environment.hpp"
#endif

namespace halcyra::macos::desktop::zip_library {
namespace {

// Why the library is unusable, or nothing once `table` is filled.
using Outcome = std::optional<std::string>;

#if defined(__APPLE__)

Outcome load(Api& t) {
  t = Api{::zip_error_init_with_code, ::zip_error_strerror, ::zip_error_fini};
  return std::nullopt;
}

#else

// The soname of the ABI the header describes; a bare name, searched in the system's library
// directories only, since no loader variable may be set (below).
constexpr const char* kLibraryName = "libzip.so.4";

Outcome load(Api& t) {
  if (const auto name = base::dynamic_loader_variable()) {
    return "cannot load libzip: " + *name + " is set and would steer the dynamic loader";
  }
  void* lib = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* err = ::dlerror();
    return std::string("cannot load libzip: ") + (err != nullptr ? err : kLibraryName);
  }
  const std::pair<const char*, bool> symbols[] = {
      {"zip_error_init_with_code", base::resolve_symbol(lib, "zip_error_init_with_code", t.error_init_with_code)},
      {"zip_error_strerror", base::resolve_symbol(lib, "zip_error_strerror", t.error_strerror)},
      {"zip_error_fini", base::resolve_symbol(lib, "zip_error_fini", t.error_fini)},
  };
  for (const auto& [name, found] : symbols) {
    if (!found) return std::string("libzip lacks ") + name;
  }
  return std::nullopt;
}

#endif

}  // namespace

Result<const Api*> api(const char* step) {
  // The library stays loaded for the life of the process, so the table never dangles.
  static Api table{};
  static const Outcome failure = load(table);
  if (failure) return std::unexpected(InstallerError::host_step(step, *failure));
  return &table;
}

}  // namespace halcyra::macos::desktop::zip_library
