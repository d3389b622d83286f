// Small text helpers of the planning layer: UTF-8 validation, lossy display of byte paths, and the
// Unicode white-space trim that version texts are read with.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra::plan {

// Offset of the first byte that does not begin a well-formed UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF are ill-formed), or none when the text is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return !utf8_error_offset(bytes); }

// The decoder's description of invalid bytes, for messages: "invalid UTF-8 at byte offset {n}".
std::string utf8_error_text(std::size_t offset);

// Bytes shown as text: valid UTF-8 passes unchanged, every ill-formed sequence becomes U+FFFD.
// Paths are bytes on the host; this is how they appear inside messages and labels.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode White_Space at either end (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_whitespace(std::string_view text);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace halcyra::plan
