/*
 * Adapts the strict reader and the JSON library to the planning layer's errors, giving every parse
 * failure here the same manifest prefix.
 */
#include "plan/json_support.hpp"

#include <new>

#include "json/strict_reader.hpp"

namespace halcyra::plan::detail {

std::string json_error_text(const std::exception& error) {
  std::string_view text = error.what();
  // Cuts only when the closing "] " is found as well: "[json.exception.type_error.316] bad byte"
  // becomes "bad byte", and other text is returned whole.
  if (text.starts_with("[json.exception.")) {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

InstallerError invalid_installed_via(std::string detail) {
  return InstallerError::manifest("invalid installed-via manifest JSON: " + detail);
}

Result<nlohmann::json> parse_installed_via_json(std::string_view text) {
  auto read = json::read_strict(text, kMaxJsonDepth, json::OnRepeat::Stop);
  if (!read) {
    switch (read.error().kind) {
      case json::ReadFailure::Kind::TooDeep:
        return std::unexpected(
            invalid_installed_via("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
      case json::ReadFailure::Kind::Repeated:
        return std::unexpected(invalid_installed_via("duplicate field `" + read.error().key + "`"));
      default:
        return std::unexpected(invalid_installed_via(std::move(read.error().text)));
    }
  }
  try {
    // Building this value allocates, so running out of memory here is returned as an error instead
    // of leaving as an exception.
    return nlohmann::json(read->root);
  } catch (const std::bad_alloc&) {
    return std::unexpected(invalid_installed_via("out of memory"));
  }
}

}  // namespace halcyra::plan::detail
