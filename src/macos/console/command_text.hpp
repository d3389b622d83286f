// Small text rules shared by the readers of host-command output: line splitting, trimming, the
// unsigned numbers the tools print, and how a finished command is shown in messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::macos {

// The text split at "\n", a "\r" before it removed; a final newline adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// White space (Unicode, as the tools' own readers treat it) removed at both ends.
std::string_view trim(std::string_view text);

// Why a decimal number does not read; describe() gives the text the messages embed: "cannot parse
// integer from empty string", "invalid digit found in string", "number too large to fit in target type".
enum class IntegerFault : std::uint8_t { Empty, InvalidDigit, TooLarge };
std::string_view describe(IntegerFault fault);

// A decimal unsigned 32-bit number with an optional leading "+".
std::expected<std::uint32_t, IntegerFault> parse_u32(std::string_view text);

// A command stream as text: ill-formed UTF-8 replaced, trimmed at both ends.
std::string lossy_trimmed(std::string_view bytes);

// The exit code of a raw wait status as messages write it: "Some(n)", or "None" for a signal.
std::string exit_code_text(std::optional<int> code);

// A value written as a quoted string with escapes ("\"loginwindow\"").
std::string quoted_text(std::string_view text);

}  // namespace halcyra::macos
