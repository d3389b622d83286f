// dscl's record answer on arbitrary bytes (the first line is the console name asked for). An
// accepted record, printed again in dscl's multi-line form, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "macos/console/directory_record.hpp"

using namespace halcyra::macos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string name(text.substr(0, nl));
  text.remove_prefix(nl + 1);

  auto parsed = parse_directory_record(text, name);
  if (!parsed) return 0;
  if (parsed->name != name || parsed->home.empty()) __builtin_trap();
  const std::string canonical = "NFSHomeDirectory:\n " + parsed->home + "\nPrimaryGroupID: " +
                                std::to_string(parsed->gid) + "\nRecordName:\n " + name + "\nUniqueID: " +
                                std::to_string(parsed->uid) + "\n";
  auto again = parse_directory_record(canonical, name);
  if (!again || again->name != parsed->name || again->uid != parsed->uid || again->gid != parsed->gid ||
      again->home != parsed->home) {
    __builtin_trap();
  }
  return 0;
}
