/*
 * Opens the listening socket and the stop pipe for the loopback servers, throwing at the first
 * system call that fails.
 */
#include "support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace halcyra::testing {

os::sys::UniqueFd loopback_listener(std::uint16_t& port) {
  os::sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which asks the kernel to choose a free one; getsockname then
  // reads it back.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw std::runtime_error("getsockname");
  if (::listen(fd.get(), 64) != 0) throw std::runtime_error("listen");
  // Set last, so a failure leaves the caller's value untouched.
  port = ntohs(addr.sin_port);
  return fd;
}

std::pair<os::sys::UniqueFd, os::sys::UniqueFd> wake_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  return {os::sys::UniqueFd(fds[0]), os::sys::UniqueFd(fds[1])};
}

}  // namespace halcyra::testing
