// The operating system's text for an errno value, in the one form every message of the program
// shows it: "{strerror} (os error {n})".
#pragma once

#include <string>

namespace halcyra::base {

std::string os_error_text(int errno_value);

}  // namespace halcyra::base
