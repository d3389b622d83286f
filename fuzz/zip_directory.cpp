// The zip directory walk on arbitrary bytes, every entry of it, including the ones the archive
// check would refuse before reaching the next (a name outside the bundle, an unknown method): the
// walk itself must stay inside the archive, stop after the declared count, and agree with itself
// about where a local header lies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "macos/desktop/zip_directory.hpp"

using namespace halcyra::macos::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto directory = ZipDirectory::locate(bytes);
  if (!directory) return 0;
  const auto inside = [&](std::string_view part) {
    return part.empty() || (part.data() >= bytes.data() && part.data() + part.size() <= bytes.data() + bytes.size());
  };
  std::uint64_t read = 0;
  for (;;) {
    auto entry = directory->next();
    if (!entry) return 0;
    if (!*entry) break;
    const ZipEntry& e = **entry;
    if (++read > directory->count() || !inside(e.name)) __builtin_trap();
    if (directory->local_header_agrees(e)) {
      // The header and the entry's data lie before the directory, so inside the bytes.
      if (e.local_offset > size || size - e.local_offset < 30 + e.name.size() + e.compressed) __builtin_trap();
      if (bytes.substr(static_cast<std::size_t>(e.local_offset), 4) != "PK\x03\x04") __builtin_trap();
      if (e.method == 0 && e.compressed != e.size) __builtin_trap();
    }
  }
  if (read != directory->count()) __builtin_trap();
  // A finished walk stays finished.
  auto after = directory->next();
  if (!after || *after) __builtin_trap();
  return 0;
}
