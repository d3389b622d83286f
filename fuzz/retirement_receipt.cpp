// agentd's retirement receipt on arbitrary bytes, as it arrives and as it is read back once kept.
// A receipt accepted on arrival is kept verbatim and must pass the read-back check, or every later
// run would stop there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "macos/service/runtime_retirement.hpp"

using namespace halcyra::macos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string plist = "/Users/alice/Library/LaunchAgents/ai.halcyra.agentd.plist";
  (void)check_saved_retirement_receipt(text);
  auto kept = accept_retirement_receipt(text, plist);
  if (!kept) {
    if (kept.error().message().empty()) __builtin_trap();
    return 0;
  }
  if (*kept != text) __builtin_trap();
  if (!check_saved_retirement_receipt(*kept)) __builtin_trap();
  return 0;
}
