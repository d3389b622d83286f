// agentd's `status --json` answer on arbitrary bytes. An accepted identity has the shape the health
// check compares (exact version, pid in range, a path, a lowercase digest), and printed again as
// agentd prints it, it reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "macos/service/agentd_status.hpp"

using namespace halcyra::macos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_agentd_status(text);
  if (!parsed) {
    if (parsed.error().message().empty()) __builtin_trap();
    return 0;
  }
  const AgentdIdentity& id = *parsed;
  if (!is_exact_version(id.version) || id.pid == 0 || id.binary_path.empty() || !is_sha256_hex(id.binary_sha256)) {
    __builtin_trap();
  }
  for (const char c : id.binary_sha256)
    if (c >= 'A' && c <= 'F') __builtin_trap();
  const nlohmann::ordered_json again = {
      {"schema_version", "halcyra-agentd-status-v1"},
      {"status", "ok"},
      {"version", id.version},
      {"daemon_identity", {{"pid", id.pid}, {"binary_path", id.binary_path}, {"binary_sha256", id.binary_sha256}}}};
  auto reread = parse_agentd_status(again.dump());
  if (!reread || !(*reread == id)) __builtin_trap();
  return 0;
}
