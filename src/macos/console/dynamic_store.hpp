// What the system configuration dynamic store reports through scutil, in its printed form:
//   <dictionary> {
//     Key : value
//     List : <array> {
//       0 : row
//     }
//   }
// The console user (the answer to "show State:/Users/ConsoleUser") is read line by line into the
// console Name, UID and GID and the list of graphical sessions; any other answer (the proxy
// settings of "scutil --proxy") is read whole into a tree of dictionaries, arrays and texts.
#pragma once

#include <cstdint>
#include <expected>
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

// One value of the printed form: a text, or a dictionary or an array whose members keep their
// printed order (an array's keys are its row numbers "0", "1", ...).
struct StoreValue {
  enum class Kind : std::uint8_t { text, dictionary, array };
  Kind kind = Kind::text;
  std::string text;
  std::vector<std::pair<std::string, StoreValue>> members;

  // A dictionary's member, or none (also for a text or an array).
  const StoreValue* find(std::string_view key) const;
};

// The whole answer, which must be one top-level dictionary: every line a "key : value", a
// "key : <dictionary> {" or "key : <array> {" that a "}" closes, array rows numbered from 0 in order,
// nesting at most 8 deep. The error says which line does not read.
std::expected<StoreValue, std::string> parse_store_dictionary(std::string_view text);

}  // namespace halcyra::macos
