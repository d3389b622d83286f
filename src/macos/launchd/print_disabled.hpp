// What `launchctl print-disabled gui/{uid}` says about one label. The output is one block
//   disabled services = {
//       "label" => disabled | enabled     (macOS 13 and later)
//       "label" => true | false           (macOS 11 and 12: true is disabled)
//   }
// which may be followed by other top-level blocks of the same shape ("login item associations =
// {" with quoted string values). Every entry of the first block is validated, not just ours; the
// following blocks must be balanced and are not interpreted. Anything else is refused.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/installer_error.hpp"

namespace halcyra::macos {

enum class ServiceEnablement : std::uint8_t { enabled, disabled };

// The state of `label` (enabled when it is not listed). Failures, all HostStep
// ("service_enabled_probe", ...): "launchctl print-disabled output has no canonical header",
// "... contains a malformed entry", "... entry has a malformed label", "... entry has an unknown
// state", "launchctl print-disabled returned a duplicate service entry", "... output is not
// terminated", "... output has trailing data".
Result<ServiceEnablement> parse_print_disabled(std::string_view text, std::string_view label);

}  // namespace halcyra::macos
