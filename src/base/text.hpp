// Small text helpers: Unicode-aware trimming and ASCII case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyra::base {

// Trims Unicode White_Space (ASCII tab..CR and space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from both ends. Bytes that are not valid UTF-8 are kept.
std::string_view trim_unicode_space(std::string_view text);
// Whether a white space character starts at `pos` (or ends just before `end`); its byte length.
bool is_unicode_space_at(std::string_view text, std::size_t pos, std::size_t* length);
bool is_unicode_space_before(std::string_view text, std::size_t end, std::size_t* length);

// ASCII-only case-insensitive equality.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace halcyra::base
