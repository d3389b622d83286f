// UTF-8 validation and the lossy display of byte paths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra::base {

// Offset of the first byte that does not begin a well-formed UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF are ill-formed), or none when the text is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return !utf8_error_offset(bytes); }

// The decoder's description of invalid bytes, for messages: "invalid UTF-8 at byte offset {n}".
std::string utf8_error_text(std::size_t offset);

// Bytes shown as text: valid UTF-8 passes unchanged, every ill-formed sequence becomes U+FFFD.
// Paths are bytes on the host; this is how they appear inside messages and labels.
std::string lossy_utf8(std::string_view bytes);

}  // namespace halcyra::base
