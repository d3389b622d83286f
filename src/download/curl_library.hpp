// libcurl, loaded on first use. The program does not link it: a planning run never downloads, and
// linking would make every start-up map libcurl and the ~30 libraries of its TLS, IDN and
// compression stacks. The table is resolved once per process and never unloaded.
//
// Internal to the download module: only http_client.cpp includes it.
#pragma once

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <expected>
#include <string>

#include "errors/installer_error.hpp"

namespace halcyra::download::curl {

struct Api {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_version_info_data* (*version_info)(CURLversion stamp);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  // CURLOPT_CAINFO_BLOB and CURLOPT_PROXY_CAINFO_BLOB (7.77.0 and later); an older library gets
  // the built-in roots as a file instead.
  bool takes_ca_blob = false;
};

// Download "the HTTP client" after 0 attempts: the client could not be built.
InstallerError client_error(std::string detail);

// The loaded library, or why it could not be loaded (missing library, missing symbol, a version
// older than 7.52.0, or a failed global initialisation) as a client_error. The outcome is computed
// once; later calls return the same answer.
Result<const Api*> api();

}  // namespace halcyra::download::curl
