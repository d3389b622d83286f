// A forwarding HTTP proxy on 127.0.0.1, run on a thread of the test process, as a Mac behind a
// mandatory proxy reaches the web: "GET http://host:port/path" is forwarded to that origin (loopback
// only) and its answer relayed; "CONNECT host:port" opens a tunnel that relays bytes both ways.
// Every request line it was given is recorded, so a test asserts which fetches went through it.
// One connection at a time; every answer closes its connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/sys/unique_fd.hpp"

namespace halcyra::testing {

class LoopbackProxy {
 public:
  LoopbackProxy();
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:{port}"
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request lines, "GET http://127.0.0.1:1234/a" or "CONNECT 127.0.0.1:443", oldest first.
  std::vector<std::string> requests() const;

 private:
  void run();
  void handle(os::sys::UniqueFd client);

  os::sys::UniqueFd listener_;
  os::sys::UniqueFd wake_read_;
  os::sys::UniqueFd wake_write_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace halcyra::testing
