// Hexadecimal codecs: the form in which digests, keys and signatures are written.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::base {

// Decodes hex digits (either case, even count). Error: a short description of the first problem.
std::expected<std::vector<std::byte>, std::string> hex_decode(std::string_view digits);
std::string hex_encode(std::span<const std::byte> bytes);  // lower case

// Index of the first character of `text` that is not a hex digit (either case), or npos.
std::size_t first_non_hex_digit(std::string_view text);

// True when `text` is exactly `count` hex digits of either case.
bool is_hex_digits(std::string_view text, std::size_t count);

}  // namespace halcyra::base
