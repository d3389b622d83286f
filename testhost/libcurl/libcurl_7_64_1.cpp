// The libcurl of macOS 11 (7.64.1), as the program sees it: the machine's own libcurl behind the
// program's ten entry points, reporting 7.64.1 and refusing every option that 7.64.1 does not know
// (CURLE_UNKNOWN_OPTION, as that library answers an option from its future). Its SONAME is
// "libcurl.so.4", so once the simulated host's program has loaded it, the program's own
// dlopen("libcurl.so.4") finds it instead of the machine's library: a download path that leans on
// a newer option (the CA bundle from memory, 7.77.0) fails on this host as on a Mac running 11.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// The newest option 7.64.1 knows: CURLOPT_ALTSVC, 287 within its type's range. Every option is its
// type's base (0, 10000, 20000, 30000, 40000) plus its number, and numbers only ever grow.
constexpr int kNewestOption = 287;

struct Real {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_version_info_data* (*version_info)(CURLversion);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <typename F>
void bind(void* lib, const char* name, F& out) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) std::abort();
  out = reinterpret_cast<F>(sym);
}

const Real& real() {
  static const Real r = [] {
    // By its path, so that the loader maps the machine's file beside this one rather than matching
    // this library's own name.
    void* lib = ::dlopen(HALCYRA_MACHINE_LIBCURL, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) std::abort();
    Real x{};
    bind(lib, "curl_global_init", x.global_init);
    bind(lib, "curl_easy_init", x.easy_init);
    bind(lib, "curl_easy_setopt", x.easy_setopt);
    bind(lib, "curl_easy_perform", x.easy_perform);
    bind(lib, "curl_easy_getinfo", x.easy_getinfo);
    bind(lib, "curl_easy_cleanup", x.easy_cleanup);
    bind(lib, "curl_easy_strerror", x.easy_strerror);
    bind(lib, "curl_version_info", x.version_info);
    bind(lib, "curl_slist_append", x.slist_append);
    bind(lib, "curl_slist_free_all", x.slist_free_all);
    return x;
  }();
  return r;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CURLcode curl_global_init(long flags) { return real().global_init(flags); }
__attribute__((visibility("default"))) CURL* curl_easy_init() { return real().easy_init(); }
__attribute__((visibility("default"))) CURLcode curl_easy_perform(CURL* h) { return real().easy_perform(h); }
__attribute__((visibility("default"))) void curl_easy_cleanup(CURL* h) { real().easy_cleanup(h); }
__attribute__((visibility("default"))) const char* curl_easy_strerror(CURLcode c) { return real().easy_strerror(c); }
__attribute__((visibility("default"))) curl_slist* curl_slist_append(curl_slist* l, const char* s) {
  return real().slist_append(l, s);
}
__attribute__((visibility("default"))) void curl_slist_free_all(curl_slist* l) { real().slist_free_all(l); }

__attribute__((visibility("default"))) curl_version_info_data* curl_version_info(CURLversion stamp) {
  static curl_version_info_data info = [&] {
    curl_version_info_data copy = *real().version_info(stamp);
    copy.version = "7.64.1";
    copy.version_num = 0x074001;
    return copy;
  }();
  return &info;
}

__attribute__((visibility("default"))) CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const int number = static_cast<int>(option) % 10000;
  if (number > kNewestOption) return CURLE_UNKNOWN_OPTION;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real().easy_setopt(h, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = real().easy_setopt(h, option, va_arg(args, curl_off_t));
  } else {
    rc = real().easy_setopt(h, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

__attribute__((visibility("default"))) CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return real().easy_getinfo(h, info, out);
}

}  // extern "C"
