// Internal to the runner: the pipe that carries a payload to the command's standard input, fed
// without blocking while the runner waits.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string_view>
#include <utility>

#include "os/process/failure.hpp"
#include "os/sys/unique_fd.hpp"

namespace halcyra::os::process::detail {

// A pipe whose two ends are close-on-exec: (read end, write end).
std::expected<std::pair<sys::UniqueFd, sys::UniqueFd>, int> cloexec_pipe();

class StdinFeed {
 public:
  StdinFeed() = default;
  StdinFeed(sys::UniqueFd pipe, std::string_view payload)
      : pipe_(std::move(pipe)), rest_(payload) {}

  // Bytes of the payload the command has not been given.
  bool pending() const { return !rest_.empty(); }
  // The descriptor to wait on for room in the pipe; -1 when nothing is left to write there.
  int writable_fd() const { return pending() && pipe_ ? pipe_.get() : -1; }
  // Closing gives the command the end of its input.
  void close() { pipe_.reset(); }

  // Switches the pipe to non-blocking writes that never raise SIGPIPE; the errno on failure.
  std::expected<void, int> make_nonblocking();

  // Writes what fits without blocking; closes the pipe once the whole payload is in it. When every
  // reader has gone the rest stays pending and the leader's exit decides the outcome. Failures:
  // "{label}: stdin: {os error}", "{label}: stdin write made no progress".
  std::expected<void, Failure> feed(std::string_view label);

 private:
  sys::UniqueFd pipe_;
  std::string_view rest_;
};

}  // namespace halcyra::os::process::detail
