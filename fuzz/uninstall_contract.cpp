// The contract reader is strict by design; whatever the text, it must answer with a contract or a
// message, never crash, and a contract it accepts must resolve its guards without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contract/uninstall_contract.hpp"

using namespace halcyra::contract;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_uninstall_contract(text);
  if (!parsed) return 0;
  (void)resolve_exclusion_guard(*parsed, kSharedExclusionRole, 501);
  (void)resolve_exclusion_guard(*parsed, kAccountExclusionRole, 4294967295u);
  (void)derive_windows_layout(*parsed);
  (void)producer_rows(*parsed, "macos");
  return 0;
}
