// A partial answer's Content-Range and Content-Length on arbitrary bytes: an accepted range is
// ordered and inside its file, and a continuation is only ever accepted exactly where it was asked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/resume.hpp"

using namespace halcyra::download;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto r = parse_content_range(text)) {
    if (r->first > r->last || r->last >= r->complete) __builtin_trap();
    ResponseHead head;
    head.status = 206;
    head.content_range = std::string(text);
    head.etag = "\"v\"";
    const RangeRequest asked{r->first, "\"v\""};
    const bool continues = !continuation_fault(head, asked, r->complete);
    if (continues != (r->last + 1 == r->complete)) __builtin_trap();
    if (!continuation_fault(head, RangeRequest{r->first + 1, "\"v\""}, r->complete)) __builtin_trap();
  }
  (void)parse_content_length(text);
  return 0;
}
