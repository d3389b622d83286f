// launchctl print-disabled output on arbitrary bytes. The answer does not depend on indentation or
// blank lines (real output comes tab-indented or not, with or without a blank first line).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "macos/launchd/print_disabled.hpp"

using namespace halcyra::macos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_print_disabled(text, "ai.halcyra.agentd");
  std::string indented = "\n";
  for (const char c : text) {
    indented += c;
    if (c == '\n') indented += "\t\n\t";
  }
  auto again = parse_print_disabled(indented, "ai.halcyra.agentd");
  if (parsed.has_value() != again.has_value()) __builtin_trap();
  if (parsed && *parsed != *again) __builtin_trap();
  if (!parsed && parsed.error().message() != again.error().message()) __builtin_trap();
  return 0;
}
