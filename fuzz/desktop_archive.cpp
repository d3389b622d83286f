// The zip directory check over arbitrary bytes: it must give a verdict (the documented error or
// acceptance), never crash, hang or read entry data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "macos/desktop/archive_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto verdict = halcyra::macos::desktop::validate_desktop_archive_bytes(bytes, "fuzz.zip");
  if (!verdict && verdict.error().message().empty()) __builtin_trap();
  return 0;
}
