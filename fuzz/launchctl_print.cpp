// launchctl print output and the not-found classification on arbitrary bytes. A running answer
// always has a positive pid and a program, and printing it again in canonical form reads back the
// same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "macos/launchd/launchctl_print.hpp"

using namespace halcyra::macos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_print(text);
  if (parsed && parsed->has_value()) {
    const PrintedProcess& p = **parsed;
    if (p.pid <= 0 || p.program.empty()) __builtin_trap();
    const std::string canonical =
        "x = {\n\tstate = running\n\tpid = " + std::to_string(p.pid) + "\n\tprogram = " + p.program + "\n}\n";
    auto again = parse_print(canonical);
    if (!again || !again->has_value() || (*again)->pid != p.pid || (*again)->program != p.program) __builtin_trap();
  }

  // The same bytes as the standard error of a failed print.
  halcyra::os::process::CommandOutput out;
  out.status = size > 0 ? (data[0] << 8) : 0;
  out.stderr_bytes = std::string(text);
  auto registered = classify_print(out, "gui/501/ai.halcyra.agentd");
  if (registered && !*registered && (out.status >> 8) != 113) __builtin_trap();
  return 0;
}
