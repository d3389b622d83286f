/*
 * Reads the headers that decide whether a broken download can be continued, and judges the answer
 * to such a request. if_range_validator picks what to send with the request, and
 * continuation_fault later compares the answer with it. Numbers go through one strict parser, so a
 * malformed header gives no value instead of a wrong one.
 */
#include "download/resume.hpp"

#include <limits>

namespace halcyra::download {
namespace {

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> decimal(std::string_view text) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits; longer text is refused even if
  // it is only padded with zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit against the maximum before computing it. With value
    // 1844674407370955161, a digit 5 just fits and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Visible ASCII and spaces only: the value goes back to the server as a header of its own.
bool sendable(std::string_view value) {
  if (value.empty()) return false;
  for (const char c : value) {
    // Bytes from 0x80 up fail either way: as negative numbers where char is signed, as values
    // above 0x7e where it is not.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  // The dash must come before the slash, or the length slash - dash - 1 below would wrap around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = decimal(text.substr(0, dash));
  const auto last = decimal(text.substr(dash + 1, slash - dash - 1));
  const auto complete = decimal(text.substr(slash + 1));
  // "bytes 5-9/10" passes as 5, 9, 10. Since last is below complete, continuation_fault can add 1
  // to last without overflow.
  if (!first || !last || !complete || *first > *last || *last >= *complete) return std::nullopt;
  return ContentRange{*first, *last, *complete};
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) { return decimal(text); }

std::optional<std::string> if_range_validator(const ResponseHead& head) {
  // The size test keeps a lone quote from passing as both the opening and the closing one.
  if (head.etag && !head.etag->starts_with("W/") && head.etag->size() >= 2 && head.etag->front() == '"' &&
      head.etag->back() == '"' && sendable(*head.etag)) {
    return head.etag;
  }
  if (head.last_modified && sendable(*head.last_modified)) return head.last_modified;
  return std::nullopt;
}

std::optional<std::string> continuation_fault(const ResponseHead& head, const RangeRequest& asked,
                                              std::optional<std::uint64_t> total) {
  if (!head.content_range) return "the partial answer has no Content-Range";
  const auto range = parse_content_range(*head.content_range);
  if (!range) return "the partial answer's Content-Range \"" + *head.content_range + "\" does not read";
  const std::string named = " (Content-Range " + *head.content_range + ")";
  if (range->first != asked.from) {
    return "the partial answer starts at byte " + std::to_string(range->first) + ", not " +
           std::to_string(asked.from) + named;
  }
  if (range->last + 1 != range->complete) return "the partial answer stops before the end" + named;
  if (total && range->complete != *total) {
    return "the partial answer is of a file of " + std::to_string(range->complete) + " bytes, not " +
           std::to_string(*total) + named;
  }
  if (head.content_length) {
    const auto length = parse_content_length(*head.content_length);
    // Both ends of the range count: 5-9 needs a Content-Length of 5.
    if (!length || *length != range->last - range->first + 1) {
      return "the partial answer's Content-Length " + *head.content_length + " does not match" + named;
    }
  }
  // The answer must name the validator it was matched against: an ETag request, its ETag; a date
  // request, its Last-Modified.
  const bool by_etag = asked.if_range.starts_with('"');
  const auto& validator = by_etag ? head.etag : head.last_modified;
  if (!validator || *validator != asked.if_range) {
    return std::string("the partial answer's ") + (by_etag ? "ETag " : "Last-Modified ") +
           (validator ? *validator : std::string("(none)")) + " is not the " + asked.if_range + " asked for";
  }
  return std::nullopt;
}

}  // namespace halcyra::download
