// agentd's `legacy-runtime inspect --json` inventory on arbitrary bytes: the reader, the adopted
// runtime and the fingerprint a retirement acknowledges. What is accepted has the documented shape
// and survives being printed and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "macos/service/agentd_status.hpp"
#include "macos/service/legacy_inventory.hpp"

using namespace halcyra::macos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto inventory = parse_legacy_inventory(text);
  if (!inventory) return 0;
  auto adopted = inventory_adopted_runtime(*inventory);
  auto fingerprint = inventory_fingerprint(*inventory);
  if (adopted && *adopted && ((*adopted)->kind.empty() || (*adopted)->id.empty())) __builtin_trap();
  if (fingerprint && !is_sha256_hex(*fingerprint)) __builtin_trap();

  auto again = parse_legacy_inventory(inventory->dump());
  if (!again) __builtin_trap();
  auto adopted_again = inventory_adopted_runtime(*again);
  auto fingerprint_again = inventory_fingerprint(*again);
  if (adopted.has_value() != adopted_again.has_value() || fingerprint.has_value() != fingerprint_again.has_value())
    __builtin_trap();
  if (adopted && adopted->has_value() != adopted_again->has_value()) __builtin_trap();
  if (adopted && *adopted && ((*adopted)->kind != (*adopted_again)->kind || (*adopted)->id != (*adopted_again)->id))
    __builtin_trap();
  if (fingerprint && *fingerprint != *fingerprint_again) __builtin_trap();
  return 0;
}
