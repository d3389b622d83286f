#include "os/process/stdin_feed.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace halcyra::os::process::detail {

namespace {

// write(2) that cannot raise SIGPIPE in the installer; EPIPE is still reported.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
#if defined(__APPLE__)
  // The pipe carries F_SETNOSIGPIPE (set with its non-blocking mode).
  return ::write(fd, data, size);
#else
  // The signal is blocked in this thread for the call, and one the call raised is consumed before
  // the mask is restored.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !already_pending) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return n;
#endif
}

}  // namespace

std::expected<std::pair<sys::UniqueFd, sys::UniqueFd>, int> cloexec_pipe() {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return std::unexpected(errno);
  std::pair<sys::UniqueFd, sys::UniqueFd> ends{sys::UniqueFd(fds[0]), sys::UniqueFd(fds[1])};
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  return ends;
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::pair<sys::UniqueFd, sys::UniqueFd>{sys::UniqueFd(fds[0]), sys::UniqueFd(fds[1])};
#endif
}

std::expected<void, int> StdinFeed::make_nonblocking() {
  const int flags = ::fcntl(pipe_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(errno);
  }
#if defined(__APPLE__)
  if (::fcntl(pipe_.get(), F_SETNOSIGPIPE, 1) < 0) return std::unexpected(errno);
#endif
  return {};
}

std::expected<void, Failure> StdinFeed::feed(std::string_view label) {
  while (pipe_ && pending()) {
    const ssize_t n = write_without_sigpipe(pipe_.get(), rest_.data(), rest_.size());
    if (n > 0) {
      rest_.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(labelled(label, "stdin write made no progress", Kind::Io));
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    if (errno == EPIPE) {
      pipe_.reset();
      return {};
    }
    return std::unexpected(labelled(label, "stdin: " + base::os_error_text(errno), Kind::Io));
  }
  if (pipe_ && !pending()) pipe_.reset();
  return {};
}

}  // namespace halcyra::os::process::detail
