// The property lists the installer writes (launchd jobs) are fixed text with values put in; a
// value is escaped so that a label, path or variable can never add or end an element.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::macos {

// `text` with XML's five special characters as entities.
std::string xml_escape(std::string_view text);

}  // namespace halcyra::macos
