// What makes a partial response safe to append to the bytes an earlier, broken transfer left. A
// server, a cache or anyone on the path may answer a request for the rest with another file, with
// another part of the same file, or with more bytes than it announced; appending any of those would
// splice two representations into one file. The signed digest would refuse the result, but only
// after the whole transfer, and as a verification failure rather than a download that can be
// retried. So the answer is checked before its first byte is appended, and anything short of an exact
// continuation makes the download start again from byte zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/http_client.hpp"

namespace halcyra::download {

// "bytes {first}-{last}/{complete}" with decimal numbers, first <= last < complete; "*" as the
// complete length, or anything else, does not read.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t complete = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view text);

// A decimal Content-Length, or none.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// The validator a request for the rest may name in If-Range: the response's strong ETag, else its
// Last-Modified date; none when it has neither usable (a weak ETag can never match an If-Range, and
// a value with control characters would not be sent as one header).
std::optional<std::string> if_range_validator(const ResponseHead& head);

// Why a 206 answer to `asked` does not continue the file that `total` bytes long (when the first
// answer said) began with that validator; none when it does: its Content-Range starts exactly at the
// first missing byte and runs to the end of a file of the same length, its Content-Length (if any)
// matches the range, and it carries the very validator that was asked for.
std::optional<std::string> continuation_fault(const ResponseHead& head, const RangeRequest& asked,
                                              std::optional<std::uint64_t> total);

}  // namespace halcyra::download
