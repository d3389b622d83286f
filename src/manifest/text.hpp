// Small text helpers of the manifest layer: Unicode-aware trimming and hexadecimal codecs.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::manifest {

// Trims Unicode White_Space (ASCII tab..CR and space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from both ends. Bytes that are not valid UTF-8 are kept.
std::string_view trim_unicode_space(std::string_view text);
// Whether a white space character starts at `pos` (or ends just before `end`); its byte length.
bool is_unicode_space_at(std::string_view text, std::size_t pos, std::size_t* length);
bool is_unicode_space_before(std::string_view text, std::size_t end, std::size_t* length);

// Decodes hex digits (either case, even count). Error: a short description of the first problem.
std::expected<std::vector<std::byte>, std::string> hex_decode(std::string_view digits);
std::string hex_encode(std::span<const std::byte> bytes);  // lower case

// Index of the first character of `text` that is not a hex digit (either case), or npos.
std::size_t first_non_hex_digit(std::string_view text);

// True when `text` is exactly `count` hex digits of either case.
bool is_hex_digits(std::string_view text, std::size_t count);

// ASCII-only case-insensitive equality.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace halcyra::manifest
