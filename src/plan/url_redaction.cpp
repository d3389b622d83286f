#include "plan/url_redaction.hpp"

#include <cstring>

namespace halcyra::plan {
namespace {

// Where the authority that starts at `from` ends: at its path, query or fragment, or at what ends
// a URL inside a text.
std::size_t authority_end(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && std::strchr("/?# \t\r\n\"'<>", text[end]) == nullptr) ++end;
  return end;
}

// Appends the authority text[from, end) with everything up to its last "@" as "***".
void append_authority(std::string& out, std::string_view text, std::size_t from, std::size_t end) {
  const std::string_view authority = text.substr(from, end - from);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    out.append(authority);
  } else {
    out.append("***");
    out.append(authority.substr(at));
  }
}

}  // namespace

std::string redact_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return redact_urls_in(url);
  // No scheme: what comes first is the authority ("//" in front of it is allowed).
  const std::size_t from = url.starts_with("//") ? 2 : 0;
  const std::size_t end = authority_end(url, from);
  std::string out(url.substr(0, from));
  append_authority(out, url, from, end);
  out.append(url.substr(end));
  return out;
}

std::string redact_urls_in(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t authority = scheme_end + 3;
    const std::size_t end = authority_end(text, authority);
    out.append(text.substr(pos, authority - pos));
    append_authority(out, text, authority, end);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace halcyra::plan
