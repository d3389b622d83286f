// `lsof -Fn` output on arbitrary bytes (the first line is the path asked for). Whether the path is
// listed does not depend on the order of the lines, and a name line spelling every byte of the path
// in lsof's "\xNN" escapes always lists it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "macos/desktop/desktop_launch.hpp"

using namespace halcyra::macos::desktop;

namespace {
std::string escaped(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view path = text.substr(0, nl);
  const std::string_view output = text.substr(nl + 1);

  const bool listed = lsof_lists_path(output, path);
  if (lsof_lists_path("p1\nftxt\n" + std::string(output), path) != listed) __builtin_trap();
  if (!lsof_lists_path(std::string(output) + "\nn" + escaped(path) + "\n", path)) __builtin_trap();
  if (decode_lsof_escapes(escaped(output)) != output) __builtin_trap();
  return 0;
}
