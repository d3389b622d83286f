// The one HTTP client of a package run: every artifact and signature fetch of the run goes through
// it, one request at a time on the calling thread. Its settings are fixed: the user agent
// "halcyra-bootstrap/0.1.57", a total timeout of 120 s per request, HTTP/1.1, at most 10 redirects,
// HTTP and HTTPS only, proxies from the standard environment variables, and HTTPS trust only in the
// web roots compiled into the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The head of the final response of a fetch, as far as a caller continuing a download needs it:
// the status and the members that say which representation, and which part of it, the body is.
// Header values are trimmed; a header that came twice keeps its last value.
struct ResponseHead {
  long status = 0;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> content_range;
  std::optional<std::string> content_length;
};

// A request for the rest of a representation from byte `from` on, sent as "Range: bytes={from}-"
// with "If-Range: {if_range}": a server whose representation no longer has that validator answers
// with the whole of the new one (200) instead of a part of it.
struct RangeRequest {
  std::uint64_t from = 0;
  std::string if_range;
};

// The Mac's own proxy settings, for a run whose environment names no proxy: "host:port" of the
// proxy for https URLs and for http URLs (none: direct), and the hosts that always go direct, in the
// library's own form (a leading "." covers a domain's subdomains).
struct SystemProxy {
  std::optional<std::string> https;
  std::optional<std::string> http;
  std::vector<std::string> exceptions;
};
// Asked once, on the first fetch of a client that needs it (a run that never fetches never asks).
// The error text says why the settings cannot be followed; every fetch then fails with it, never
// direct.
using SystemProxySource = std::function<std::expected<SystemProxy, std::string>()>;

// Whether the environment names a proxy the library would honour (http_proxy, HTTPS_PROXY,
// ALL_PROXY, NO_PROXY, ... in either case): then the system's settings are not consulted.
bool environment_names_a_proxy();

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // One GET of `url`, streaming the final 2xx response's body into `sink`. A non-2xx final status
  // delivers nothing to the sink.
  // With `range`, only a 206 answer whose body continues at `range->from`, or a whole 200 answer,
  // reaches the sink (which of the two the caller tells from `head`); without it a 206 is refused. `head`,
  // when given, is filled from the final response before its first body byte reaches the sink, and
  // completed when the transfer ends.
  std::expected<void, FetchFailure> get(std::string_view url, const BodySink& sink,
                                        const RangeRequest* range = nullptr, ResponseHead* head = nullptr);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  friend Result<HttpClient> build_http_client(const struct HttpTrust& trust, SystemProxySource system_proxy);
  std::expected<std::string, std::string> system_proxy_for(bool secure);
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
// client" after 0 attempts with the library's text. `system_proxy` is consulted only when the
// environment names no proxy; a failure it reports fails every fetch with Download of the URL after
// 0 attempts and its text.
Result<HttpClient> build_http_client(const HttpTrust& trust = {}, SystemProxySource system_proxy = {});

// One GET with the whole body in memory. The error is Download of the (redacted) URL after 1
// attempt with the transfer's failure text, or the sink's own error.
Result<std::string> fetch(HttpClient& client, std::string_view url);

// "HTTP {code} {reason}" with the standard reason phrase; "HTTP {code}" for a code without one.
std::string http_status_text(long code);

// Messages name URLs only with their user information redacted.
using plan::redact_url;
using plan::redact_urls_in;

}  // namespace halcyra::download
