/*
 * Walks the process environment in order and returns the first variable name with a dynamic loader
 * prefix, leaving out its value.
 */
#include "base/loader_environment.hpp"

#include <string_view>

extern char** environ;

namespace halcyra::base {

std::optional<std::string> dynamic_loader_variable() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("DYLD_") || text.starts_with("LD_")) return std::string(text.substr(0, text.find('=')));
  }
  return std::nullopt;
}

}  // namespace halcyra::base
