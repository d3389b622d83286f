// The provisional launch receipt reader on arbitrary bytes: what it accepts must survive a write
// and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "macos/desktop/launch_receipt.hpp"

using namespace halcyra::macos::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_provisional_receipt(text);
  if (!parsed) return 0;
  auto again = parse_provisional_receipt(provisional_receipt_text(*parsed));
  if (!again || !(*again == *parsed)) __builtin_trap();
  (void)is_install_launch_label(parsed->job_identity);
  return 0;
}
