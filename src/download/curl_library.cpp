#include "download/curl_library.hpp"

#include <dlfcn.h>

#include <array>
#include <optional>
#include <string_view>

#include "base/loader_environment.hpp"

namespace halcyra::download::curl {
namespace {

#if defined(__APPLE__)
// An absolute path: dyld searches a bare name in the current directory and in the DYLD_* paths,
// and a root run may start in a directory that a user can write. The system library lives in the
// shared cache under this path.
constexpr std::array<const char*, 1> kLibraryNames = {"/usr/lib/libcurl.4.dylib"};
#else
constexpr std::array<const char*, 1> kLibraryNames = {"libcurl.so.4"};
#endif

// CURLOPT_PROXY_CAINFO appeared in 7.52.0: with it the built-in roots can be handed over as a file
// for the proxy too. macOS 11 ships 7.64.1.
constexpr unsigned kMinimumVersion = 0x073400;
// CURLOPT_CAINFO_BLOB and CURLOPT_PROXY_CAINFO_BLOB appeared in 7.77.0.
constexpr unsigned kBlobVersion = 0x074d00;

std::unexpected<InstallerError> refused(std::string detail) { return std::unexpected(client_error(std::move(detail))); }

Result<const Api*> load() {
  if (const auto name = base::dynamic_loader_variable()) {
    return refused("cannot load libcurl: " + *name + " is set and would steer the dynamic loader");
  }
  void* lib = nullptr;
  std::string why;
  for (const char* name : kLibraryNames) {
    lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) break;
    const char* err = ::dlerror();
    why = err != nullptr ? err : name;
  }
  if (lib == nullptr) return refused("cannot load libcurl: " + why);

  static Api api{};
  const std::pair<const char*, bool> symbols[] = {
      {"curl_global_init", base::resolve_symbol(lib, "curl_global_init", api.global_init)},
      {"curl_easy_init", base::resolve_symbol(lib, "curl_easy_init", api.easy_init)},
      {"curl_easy_setopt", base::resolve_symbol(lib, "curl_easy_setopt", api.easy_setopt)},
      {"curl_easy_perform", base::resolve_symbol(lib, "curl_easy_perform", api.easy_perform)},
      {"curl_easy_getinfo", base::resolve_symbol(lib, "curl_easy_getinfo", api.easy_getinfo)},
      {"curl_easy_cleanup", base::resolve_symbol(lib, "curl_easy_cleanup", api.easy_cleanup)},
      {"curl_easy_strerror", base::resolve_symbol(lib, "curl_easy_strerror", api.easy_strerror)},
      {"curl_version_info", base::resolve_symbol(lib, "curl_version_info", api.version_info)},
      {"curl_slist_append", base::resolve_symbol(lib, "curl_slist_append", api.slist_append)},
      {"curl_slist_free_all", base::resolve_symbol(lib, "curl_slist_free_all", api.slist_free_all)},
  };
  for (const auto& [name, found] : symbols) {
    if (!found) return refused(std::string("libcurl lacks ") + name);
  }
  const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
  if (info == nullptr || info->version_num < kMinimumVersion) {
    return refused(std::string("libcurl ") + (info ? info->version : "?") +
                   " is older than 7.52.0 and cannot take the built-in CA bundle");
  }
  api.takes_ca_blob = info->version_num >= kBlobVersion;
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return refused(std::string("libcurl initialisation failed: ") + api.easy_strerror(rc));
  }
  return &api;
}

}  // namespace

InstallerError client_error(std::string detail) {
  return InstallerError::download("the HTTP client", std::move(detail), 0);
}

Result<const Api*> api() {
  // The library stays loaded for the life of the process, so the table never dangles.
  static const Result<const Api*> loaded = load();
  return loaded;
}

}  // namespace halcyra::download::curl
