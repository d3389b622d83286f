// `codesign -d --verbose=4` standard error on arbitrary bytes. A team is named only by exactly one
// "TeamIdentifier=" line; the team found is one line of text, reads back alone, and a second line
// naming any team makes the answer none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "macos/desktop/bundle_identity.hpp"

using namespace halcyra::macos::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto team = unique_team_identifier(text);
  if (!team) return 0;
  if (team->empty() || *team == "not set" || team->find('\n') != std::string::npos) __builtin_trap();
  const auto alone = unique_team_identifier("Identifier=x\nTeamIdentifier=" + *team + "\n");
  if (alone != team) __builtin_trap();
  if (unique_team_identifier(std::string(text) + "\nTeamIdentifier=" + *team + "\n")) __builtin_trap();
  return 0;
}
