// The console user as the system configuration dynamic store reports it: the answer of scutil to
// "show State:/Users/ConsoleUser", read line by line into the console Name, UID and GID and the
// list of graphical sessions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"

namespace halcyra::macos {

struct ConsoleSession {
  std::string username;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool on_console = false;  // kCGSSessionOnConsoleKey is exactly TRUE
  bool login_done = false;  // kCGSessionLoginDoneKey is exactly TRUE
};

struct DynamicStoreAnswer {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<ConsoleSession> sessions;
};

// Failures are ConsoleUser errors with the codes "dynamic_store_parse" (a nested or unterminated
// session dictionary, a session without username, uid or gid), "identity_parse" (a number that is
// not a decimal unsigned 32-bit value) and "no_console_user" (no console Name, UID or GID).
Result<DynamicStoreAnswer> parse_dynamic_store(std::string_view text);

}  // namespace halcyra::macos
