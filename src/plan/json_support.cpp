#include "plan/json_support.hpp"

#include <new>

#include "json/strict_reader.hpp"

namespace halcyra::plan::detail {

std::string json_error_text(const std::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

std::variant<nlohmann::json, std::string> parse_strict(std::string_view text) {
  auto read = json::read_strict(text, kMaxJsonDepth, json::OnRepeat::Stop);
  if (!read) {
    switch (read.error().kind) {
      case json::ReadFailure::Kind::TooDeep:
        return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      case json::ReadFailure::Kind::Repeated:
        return "duplicate field `" + read.error().key + "`";
      default:
        return std::move(read.error().text);
    }
  }
  try {
    return nlohmann::json(read->root);
  } catch (const std::bad_alloc&) {
    return std::string("out of memory");
  }
}

}  // namespace halcyra::plan::detail
