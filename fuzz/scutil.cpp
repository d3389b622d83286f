// scutil's console-user answer on arbitrary bytes. An accepted answer, printed again in scutil's
// own shape, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "macos/console/dynamic_store.hpp"

using namespace halcyra::macos;

namespace {
// Names go in unescaped, so the round trip holds only if a name the reader accepts fits on one
// line.
std::string render(const DynamicStoreAnswer& a) {
  std::string s = "<dictionary> {\n  GID : " + std::to_string(a.gid) + "\n  Name : " + a.name +
                  "\n  SessionInfo : <array> {\n";
  for (const ConsoleSession& x : a.sessions) {
    // The index is 0 for each session, even the second, so the reader must keep sessions that
    // share an index, or the count in same() differs.
    s += "    0 : <dictionary> {\n      kCGSSessionGroupIDKey : " + std::to_string(x.gid) +
         "\n      kCGSSessionOnConsoleKey : " + (x.on_console ? "TRUE" : "FALSE") +
         "\n      kCGSSessionUserIDKey : " + std::to_string(x.uid) + "\n      kCGSSessionUserNameKey : " + x.username +
         "\n      kCGSessionLoginDoneKey : " + (x.login_done ? "TRUE" : "FALSE") + "\n    }\n";
  }
  return s + "  }\n  UID : " + std::to_string(a.uid) + "\n}\n";
}

bool same(const DynamicStoreAnswer& a, const DynamicStoreAnswer& b) {
  // The session counts are compared first because the loop below indexes b by a's size.
  if (a.name != b.name || a.uid != b.uid || a.gid != b.gid || a.sessions.size() != b.sessions.size()) return false;
  // Sessions are matched by position, so the same sessions in another order count as different.
  for (std::size_t i = 0; i < a.sessions.size(); ++i) {
    const ConsoleSession& x = a.sessions[i];
    const ConsoleSession& y = b.sessions[i];
    if (x.username != y.username || x.uid != y.uid || x.gid != y.gid || x.on_console != y.on_console ||
        x.login_done != y.login_done) {
      return false;
    }
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_dynamic_store(text);
  // Rejecting the input is a normal outcome, not a finding.
  if (!parsed) return 0;
  if (parsed->name.empty()) __builtin_trap();
  auto again = parse_dynamic_store(render(*parsed));
  // A failed second read traps before *again is touched.
  if (!again || !same(*parsed, *again)) __builtin_trap();
  return 0;
}
