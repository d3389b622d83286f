// The launchctl side of the wire to the supervisor.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launchd_protocol.hpp"

namespace halcyra::testhost {

namespace {
// Sends one launchctl argument list to the supervisor over a Unix socket and turns the JSON reply
// into a ToolResult. A request has its own connection: connect, write one line, half-close, read
// to end of file, parse. Failing to connect or to get a JSON object back gives exit code 1.
ToolResult unreachable(std::string why) { return {1, "", "launchctl: " + std::move(why) + "\n"}; }
}  // namespace

std::string launchd_socket_path(const HostEnv& env) { return env.state("launchd.sock"); }

ToolResult launchd_request(const HostEnv& env, const std::vector<std::string>& args) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = launchd_socket_path(env);
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return unreachable("launchd is unreachable");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return unreachable("launchd is unreachable");
  }
  // The newline marks the end of the request: read_request in the supervisor collects bytes until
  // it finds one.
  write_out(fd, nlohmann::json({{"argv", args}}).dump() + "\n");
  ::shutdown(fd, SHUT_WR);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return unreachable("launchd gave no answer");
  return {j.value("exit", 1), j.value("stdout", ""), j.value("stderr", "")};
}

}  // namespace halcyra::testhost
