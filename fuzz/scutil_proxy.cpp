// scutil's proxy answer on arbitrary bytes. An accepted answer yields only endpoints the HTTP
// library takes as one "host:port" and exceptions it takes as one list item each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "macos/console/system_proxy.hpp"

namespace {
bool one_endpoint(const std::string& e) {
  const std::size_t colon = e.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= e.size()) return false;
  const unsigned long port = std::stoul(e.substr(colon + 1));
  return port >= 1 && port <= 65535 && e.find_first_of(" ,/@\t\r\n") == std::string::npos;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto proxy = halcyra::macos::parse_system_proxy(text);
  if (!proxy) return 0;
  if (proxy->https && !one_endpoint(*proxy->https)) __builtin_trap();
  if (proxy->http && !one_endpoint(*proxy->http)) __builtin_trap();
  for (const auto& host : proxy->exceptions) {
    if (host.empty() || host.find_first_of(", \t\r\n") != std::string::npos) __builtin_trap();
  }
  return 0;
}
