// The one HTTP client of a package run: every artifact and signature fetch of the run goes through
// it, one request at a time on the calling thread. Its settings are fixed: the user agent
// "halcyra-bootstrap/0.1.57", a total timeout of 120 s per request, HTTP/1.1, at most 10 redirects,
// HTTP and HTTPS only, proxies from the standard environment variables, and HTTPS trust only in the
// web roots compiled into the program.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "plan/url_redaction.hpp"
#include "os/fs/private_leaf.hpp"

namespace halcyra::download {

inline constexpr std::string_view kUserAgent = "halcyra-bootstrap/0.1.57";
inline constexpr std::chrono::seconds kRequestTimeout{120};
inline constexpr long kMaxRedirects = 10;

// Receives the body of a 2xx response chunk by chunk, in order. An error ends the transfer at once and
// is returned as the fetch's final error: the consumer, not the network, failed, so retrying is
// pointless.
using BodySink = std::function<Result<>(std::string_view chunk)>;

// Why one fetch failed. `text` is the transfer's failure (transport, TLS, redirect, timeout, or
// "HTTP {code} {reason}"), worth another attempt; `fatal` is set instead when the body's consumer
// failed.
struct FetchFailure {
  std::string text;
  std::optional<InstallerError> fatal;
};

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // One GET of `url`, streaming the final 2xx response's body into `sink`. A non-2xx final status
  // delivers nothing to the sink.
  std::expected<void, FetchFailure> get(std::string_view url, const BodySink& sink);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  friend Result<HttpClient> build_http_client(const struct HttpTrust& trust);
  std::unique_ptr<Impl> impl_;
};

// How a client hands its trusted roots to the library.
struct HttpTrust {
  // A verified root-private directory of the run. A library older than 7.77.0 (macOS 11 ships
  // 7.64.1) cannot take the roots from memory; they are then written there once, 0600, as
  // "web-roots.pem", and passed by path. Without it such a library is refused.
  const os::fs::PrivateDir* ca_file_dir = nullptr;
  // Take the file path even where the library takes the roots from memory (tests that path here).
  bool force_ca_file = false;
  // The roots to trust; the built-in bundle unless a test trusts its own CA instead.
  std::optional<std::string_view> roots;
};

// Loads the HTTP library on first use and configures a client; the error is Download "the HTTP
// client" after 0 attempts with the library's text.
Result<HttpClient> build_http_client(const HttpTrust& trust = {});

// One GET with the whole body in memory. The error is Download of the (redacted) URL after 1
// attempt with the transfer's failure text, or the sink's own error.
Result<std::string> fetch(HttpClient& client, std::string_view url);

// "HTTP {code} {reason}" with the standard reason phrase; "HTTP {code}" for a code without one.
std::string http_status_text(long code);

// Messages name URLs only with their user information redacted.
using plan::redact_url;
using plan::redact_urls_in;

}  // namespace halcyra::download
