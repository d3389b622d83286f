// A real HTTP/1.1 server on 127.0.0.1 for tests and benchmarks, run on a thread of the test process.
// Each path answers from a script (the last answer repeats), and every request is recorded, so tests
// assert what the client sent and in which order instead of timing anything. Every response closes
// its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "os/sys/unique_fd.hpp"

namespace halcyra::testing {

struct HttpRequest {
  std::string method;
  std::string target;                         // as sent, query included
  std::string path;                           // target without query
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string file;                     // when set, the body is this file's bytes (sent with sendfile)
  std::optional<std::size_t> cut_after;  // announce the whole length, close after this many body bytes

  static HttpResponse ok(std::string body);
  static HttpResponse of_file(std::string path);
  static HttpResponse status_only(int code);
  static HttpResponse redirect(std::string location, int code = 302);
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;

  // Answers for `path` in order; the last one repeats. Unknown paths answer 404.
  void script(std::string path, std::vector<HttpResponse> responses);
  void serve(std::string path, HttpResponse response) { script(std::move(path), {std::move(response)}); }
  // Answers for every path that starts with `prefix` (scripts win over prefixes).
  void route_prefix(std::string prefix, Handler handler);

  std::vector<HttpRequest> requests() const;
  std::size_t count(std::string_view path) const;

 private:
  void run();
  void handle(os::sys::UniqueFd conn);
  HttpResponse answer(const HttpRequest& request);

  os::sys::UniqueFd listener_;
  os::sys::UniqueFd wake_read_;
  os::sys::UniqueFd wake_write_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::vector<HttpResponse>, std::size_t>> scripts_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// A loopback port where nothing listens (bound, then closed), for connection-refused tests.
std::uint16_t closed_loopback_port();

}  // namespace halcyra::testing
