// The Wisp roster (`~/.halcyra/wisps.json`, the user's own file) on arbitrary bytes; the first
// line is the adopted Wisp's id. An accepted switch stays inside the home, uses a safe label, and
// survives being saved and read back as the transition marker.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "macos/service/wisp_runtime.hpp"

using namespace halcyra::macos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string id(text.substr(0, nl));
  const std::string home = "/Users/alice";

  (void)parse_adopted_runtime_transition(text.substr(nl + 1));
  auto t = transition_from_roster(text.substr(nl + 1), id, home);
  if (!t) {
    if (t.error().message().empty()) __builtin_trap();
    return 0;
  }
  if (t->wisp_id != id || t->service_label != "ai.halcyra.agentd." + id ||
      t->service_manifest != home + "/Library/LaunchAgents/" + t->service_label + ".plist" ||
      !t->data_dir.starts_with("/") || (t->ipc_transport != "uds" && t->ipc_transport != "tcp") ||
      t->service_label.find('/') != std::string::npos || t->data_dir.find("/../") != std::string::npos) {
    __builtin_trap();
  }
  auto saved = serialize_transition(*t);
  if (!saved) __builtin_trap();
  auto again = parse_adopted_runtime_transition(*saved);
  if (!again || !(*again == *t)) __builtin_trap();
  (void)render_wisp_runtime_plist(*t, home + "/.local/bin/halcyra-agentd", home, "alice", false);
  return 0;
}
