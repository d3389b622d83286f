#include "plan/json_support.hpp"

#include <set>
#include <vector>

namespace halcyra::plan::detail {
namespace {

// Raised inside the reader's callback to stop at the first repeated key or at the depth limit;
// caught in parse_strict, never beyond it.
struct StopParse {
  std::string message;
};

}  // namespace

std::string json_error_text(const std::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

std::variant<nlohmann::json, std::string> parse_strict(std::string_view text) {
  // One key set per open container; arrays hold an empty set so that pops stay balanced.
  std::vector<std::set<std::string, std::less<>>> open;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (depth >= kMaxJsonDepth) {
          throw StopParse{"nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
        }
        open.emplace_back();
        break;
      case Event::object_end:
      case Event::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Event::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open.empty() && !open.back().insert(key).second) {
          throw StopParse{"duplicate field `" + key + "`"};
        }
        break;
      }
      case Event::value:
        break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const StopParse& stop) {
    return stop.message;
  } catch (const nlohmann::json::exception& error) {
    return json_error_text(error);
  }
}

}  // namespace halcyra::plan::detail
