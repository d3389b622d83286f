/*
 * A background thread waits in run() for a connection or the stop byte and passes each connection
 * to handle(), which serves it to the end before the next is accepted. handle() reads the request
 * head, logs its method and target, then opens a tunnel for CONNECT or forwards the request with a
 * rewritten first line. The log is shared with callers and guarded by a mutex. The listener and
 * pipe must exist before the thread starts and stay open until it has been joined.
 */
#include "support/http_proxy.hpp"
#include "support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace halcyra::testing {
namespace {

using os::sys::UniqueFd;

// One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
// a false return instead of a SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request head, up to and including its blank line; what came after it is left in `rest`.
std::optional<std::string> read_head(int fd, std::string& rest) {
  std::string data;
  char buf[4096];
  std::size_t end;
  // The whole buffer is searched after each read, so a blank line split across two reads is still
  // found.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || data.size() > 65536) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // For "GET / HTTP/1.1\r\n\r\nabc", end is 14: the head is the first 18 bytes and rest is "abc".
  rest = data.substr(end + 4);
  return data.substr(0, end + 4);
}

// A connection to 127.0.0.1:{port} of "127.0.0.1:{port}"; nothing else is reachable from a test.
UniqueFd connect_loopback(std::string_view authority) {
  // The prefix is 10 characters long, so the port text starts at index 10.
  if (!authority.starts_with("127.0.0.1:")) return UniqueFd();
  const int port = std::stoi(std::string(authority.substr(10)));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// Relays bytes both ways until both sides have finished sending (or one fails).
void relay(int a, int b) {
  bool a_open = true, b_open = true;
  char buf[65536];
  while (a_open || b_open) {
    pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0}, {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    // Ten seconds without an event end the relay, so an idle tunnel cannot hold the thread
    // forever.
    if (::poll(fds, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // The end of one side's input is passed on as a half-close, so the other direction can still
      // finish.
      if (n <= 0) {
        (i == 0 ? a_open : b_open) = false;
        ::shutdown(to, SHUT_WR);
        continue;
      }
      if (!send_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

LoopbackProxy::LoopbackProxy() {
  listener_ = loopback_listener(port_);
  std::tie(wake_read_, wake_write_) = wake_pipe();
  thread_ = std::thread([this] { run(); });
}

// run() looks at the pipe only between connections, so the join waits for one in progress to
// finish.
LoopbackProxy::~LoopbackProxy() {
  (void)!::write(wake_write_.get(), "x", 1);
  thread_.join();
}

std::vector<std::string> LoopbackProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackProxy::run() {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) handle(std::move(conn));
  }
}

void LoopbackProxy::handle(UniqueFd client) {
  const timeval patience{5, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string rest;
  const auto head = read_head(client.get(), rest);
  if (!head) return;
  const std::string line = head->substr(0, head->find("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    // Logged before the origin is tried, so a request answered with 502 or 400 is listed too.
    std::lock_guard lock(mutex_);
    requests_.push_back(method + " " + target);
  }
  if (method == "CONNECT") {
    UniqueFd origin = connect_loopback(target);
    if (!origin) {
      send_all(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (!send_all(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    // Bytes that arrived together with the head have already left the socket, so relay() would not
    // see them.
    if (!rest.empty() && !send_all(origin.get(), rest)) return;
    relay(client.get(), origin.get());
    return;
  }
  // "http://127.0.0.1:{port}/path": forwarded in origin form.
  constexpr std::string_view kScheme = "http://";
  const std::size_t path_at = target.find('/', kScheme.size());
  if (!target.starts_with(kScheme) || path_at == std::string::npos) {
    send_all(client.get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  UniqueFd origin = connect_loopback(std::string_view(target).substr(kScheme.size(), path_at - kScheme.size()));
  if (!origin) {
    send_all(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string forwarded = method + " " + target.substr(path_at) + line.substr(sp2) + head->substr(line.size());
  if (!send_all(origin.get(), forwarded + rest)) return;
  ::shutdown(origin.get(), SHUT_WR);
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(origin.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!send_all(client.get(), std::string_view(buf, static_cast<std::size_t>(n)))) break;
  }
  ::shutdown(client.get(), SHUT_WR);
  char drain[256];
  // Closing with unread input can reset the connection and lose the answer, so this waits until
  // the client closes or stays silent for five seconds.
  while (::recv(client.get(), drain, sizeof drain, 0) > 0) {
  }
}

}  // namespace halcyra::testing
