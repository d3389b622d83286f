/*
 * A background thread accepts connections one by one, parses each request head, picks a response
 * and writes it back with its framing headers. run() passes a connection to handle(), which calls
 * read_request(), then answer() to record the request and choose a script entry, a prefix
 * handler's result or a 404. handle() then applies any range request and sends the body from
 * memory or from a file. Scripts, prefixes and recorded requests are shared with the test's
 * threads under one mutex, so answers can be changed while the server runs.
 */
#include "support/http_server.hpp"
#include "support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <tuple>

namespace halcyra::testing {
namespace {

using os::sys::UniqueFd;

// The text serves both as the reason phrase of the status line and as the body that status_only()
// builds.
const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The counter grows with each accepted chunk, so a transfer that fails midway still counts what
// was handed to the kernel.
bool send_all(int fd, std::string_view bytes, std::atomic<std::uint64_t>& sent) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `length` bytes of `file` from `offset` on.
bool send_file(int fd, int file, off_t offset, std::size_t length, std::atomic<std::uint64_t>& sent) {
  const off_t end = offset + static_cast<off_t>(length);
  // sendfile advances offset itself, so the loop needs no bookkeeping. A return of 0 means the
  // file ended before the requested length, and stopping there avoids looping forever.
  while (offset < end) {
    const ssize_t n = ::sendfile(fd, file, &offset, static_cast<std::size_t>(end - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Names are compared without regard to case, and the first match wins. The casts to unsigned char
// matter because tolower is undefined for negative char values.
std::optional<std::string> header_of(const HttpResponse& response, std::string_view name) {
  for (const auto& [n, v] : response.headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

// The offset a "Range: bytes={n}-" request asks for, when this response honours it.
std::optional<std::size_t> asked_offset(const HttpRequest& request, const HttpResponse& response) {
  const auto range = request.headers.find("range");
  if (!response.ranges || response.status != 200 || range == request.headers.end()) return std::nullopt;
  const std::string& r = range->second;
  if (!r.starts_with("bytes=") || !r.ends_with("-")) return std::nullopt;
  // The 7 covers "bytes=" and the final dash: "bytes=100-" has 10 characters, so 3 are taken,
  // giving "100". A range with an end, such as "bytes=0-99", was turned away above and gets the
  // whole body.
  const std::string digits = r.substr(6, r.size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (const auto if_range = request.headers.find("if-range"); if_range != request.headers.end()) {
    // The validator must match one of the response's own exactly. A header the response lacks
    // yields nullopt, which equals no string, so the client gets the whole body instead of a tail
    // of different content.
    if (if_range->second != header_of(response, "ETag") && if_range->second != header_of(response, "Last-Modified")) {
      return std::nullopt;
    }
  }
  return static_cast<std::size_t>(std::stoull(digits));
}

// Parses the head only; bytes received after the blank line are dropped. A closed connection, a
// receive timeout or a first line without two spaces gives nullopt.
std::optional<HttpRequest> read_request(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || head.size() > 65536) return std::nullopt;
    head.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // Without a '?', find returns npos and substr keeps the whole target.
  req.path = req.target.substr(0, req.target.find('?'));
  std::size_t pos = line_end + 2;
  while (true) {
    line_end = head.find("\r\n", pos);
    // An empty line, where line_end equals pos, ends the headers.
    if (line_end == std::string::npos || line_end == pos) break;
    const std::string line = head.substr(pos, line_end - pos);
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string value = line.substr(colon + 1);
      // A value made only of spaces gives npos here, which erases all of it.
      value.erase(0, value.find_first_not_of(' '));
      // A repeated header keeps its last value.
      req.headers[name] = value;
    }
    pos = line_end + 2;
  }
  return req;
}

}  // namespace

HttpResponse HttpResponse::ok(std::string body) {
  HttpResponse r;
  r.body = std::move(body);
  return r;
}
HttpResponse HttpResponse::of_file(std::string path) {
  HttpResponse r;
  r.file = std::move(path);
  return r;
}
HttpResponse HttpResponse::status_only(int code) {
  HttpResponse r;
  r.status = code;
  r.body = std::string(reason_of(code)) + "\n";
  return r;
}
// Built on status_only(), so the redirect also carries a short text body, "Found\n" for 302.
HttpResponse HttpResponse::redirect(std::string location, int code) {
  HttpResponse r = status_only(code);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

LoopbackHttpServer::LoopbackHttpServer() {
  // sendfile has no MSG_NOSIGNAL: a client that hangs up mid-body (a download refused on its length)
  // must end that send with EPIPE, not end the test program with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // The thread uses the listener and the pipe at once, so it starts last.
  listener_ = loopback_listener(port_);
  std::tie(wake_read_, wake_write_) = wake_pipe();
  thread_ = std::thread([this] { run(); });
}

// The byte wakes the poll in run(). A request being served is finished first, and a handler that
// never returns would block the join.
LoopbackHttpServer::~LoopbackHttpServer() {
  (void)!::write(wake_write_.get(), "x", 1);
  thread_.join();
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackHttpServer::script(std::string path, std::vector<HttpResponse> responses) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier script for the path and starts again at its first answer; the 0 is the
  // index of the next one.
  scripts_[std::move(path)] = {std::move(responses), 0};
}

void LoopbackHttpServer::route_prefix(std::string prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackHttpServer::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  // The query is not part of path, so a request for "/a?x=1" counts for "/a".
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [&](const HttpRequest& r) { return r.path == path; }));
}

void LoopbackHttpServer::run() {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over connections still waiting in the queue.
    if (fds[1].revents != 0) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) handle(std::move(conn));
  }
}

HttpResponse LoopbackHttpServer::answer(const HttpRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before anything is sent, so a client that has its answer can rely on requests()
    // listing the request.
    requests_.push_back(request);
    if (auto it = scripts_.find(request.path); it != scripts_.end()) {
      auto& [responses, next] = it->second;
      if (responses.empty()) return HttpResponse::status_only(404);
      // With two responses, successive requests get index 0, 1, 1 and so on. The empty case must
      // return earlier, since size() - 1 would wrap around.
      HttpResponse r = responses[std::min(next, responses.size() - 1)];
      ++next;
      return r;
    }
    // The first registered match wins, not the longest prefix.
    for (const auto& [prefix, h] : prefixes_) {
      if (request.path.starts_with(prefix)) {
        handler = h;
        break;
      }
    }
  }
  // The handler runs on a copy after the lock is released, so it may call script() or requests()
  // without deadlocking.
  return handler ? handler(request) : HttpResponse::status_only(404);
}

void LoopbackHttpServer::handle(UniqueFd conn) {
  // A client that stops talking must not hang the server thread.
  const timeval patience{5, 0};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  auto request = read_request(conn.get());
  if (!request) return;
  const HttpResponse response = answer(*request);

  UniqueFd file;
  std::size_t length = response.body.size();
  if (!response.file.empty()) {
    file.reset(::open(response.file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // A file that cannot be opened or measured closes the connection without any response.
    if (!file || ::fstat(file.get(), &st) != 0) return;
    length = static_cast<std::size_t>(st.st_size);
  }
  int status = response.status;
  std::size_t start = 0;
  std::string range_header;
  if (const auto offset = asked_offset(*request, response)) {
    // For a length of 10 and an offset of 4 this gives "bytes 4-9/10" and a Content-Length of 6.
    if (*offset < length) {
      status = 206;
      start = *offset;
      range_header = "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(length - 1) + "/" +
                     std::to_string(length) + "\r\n";
    } else {
      status = 416;
      // Makes length - start zero, so the 416 goes out with an empty body.
      start = length;
      range_header = "Content-Range: bytes */" + std::to_string(length) + "\r\n";
    }
  }
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
                     "\r\nContent-Length: " + std::to_string(length - start) + "\r\nConnection: close\r\n" + range_header;
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!send_all(conn.get(), head, bytes_sent_)) return;
  // The head has already announced length - start. With length 10, start 4 and cut_after 2, the
  // client is promised 6 bytes and gets 2.
  const std::size_t sent = std::min(length - start, response.cut_after.value_or(length));
  if (file) {
    send_file(conn.get(), file.get(), static_cast<off_t>(start), sent, bytes_sent_);
  } else {
    send_all(conn.get(), std::string_view(response.body).substr(start, sent), bytes_sent_);
  }
  ::shutdown(conn.get(), SHUT_WR);
  // Let the client read everything before the close, so it sees the end of the body, not a reset.
  char drain[256];
  // Ends when the client closes or sends nothing for five seconds.
  while (::recv(conn.get(), drain, sizeof drain, 0) > 0) {
  }
}

std::uint16_t closed_loopback_port() {
  std::uint16_t port = 0;
  UniqueFd fd = loopback_listener(port);
  return port;  // closed here; nothing listens on it
}

}  // namespace halcyra::testing
