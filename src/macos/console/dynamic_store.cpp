#include "macos/console/dynamic_store.hpp"

#include <optional>

#include "macos/console/command_text.hpp"

namespace halcyra::macos {
namespace {

InstallerError fail(std::string_view code, std::string detail) {
  return InstallerError::console_user(std::string(code), std::move(detail));
}

// "key : value" with a non-empty value; none for any other line.
struct Field {
  std::string_view key;
  std::string_view value;
};
std::optional<Field> field(std::string_view line) {
  const std::size_t sep = line.find(" : ");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view value = trim(line.substr(sep + 3));
  if (value.empty()) return std::nullopt;
  return Field{line.substr(0, sep), value};
}

Result<std::uint32_t> number(std::string_view label, std::string_view value) {
  auto parsed = parse_u32(value);
  if (!parsed) {
    return std::unexpected(fail("identity_parse", "invalid " + std::string(label) + " " +
                                                      std::string(value) + ": " + std::string(describe(parsed.error()))));
  }
  return *parsed;
}

struct OpenSession {
  std::optional<std::string> username;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  bool on_console = false;
  bool login_done = false;
};

Result<ConsoleSession> close_session(const OpenSession& s) {
  if (!s.username) return std::unexpected(fail("dynamic_store_parse", "console session has no username"));
  if (!s.uid) return std::unexpected(fail("dynamic_store_parse", "console session has no uid"));
  if (!s.gid) return std::unexpected(fail("dynamic_store_parse", "console session has no gid"));
  return ConsoleSession{*s.username, *s.uid, *s.gid, s.on_console, s.login_done};
}

Result<> read_session_field(OpenSession& s, const Field& f) {
  if (f.key == "kCGSSessionUserNameKey") s.username = std::string(f.value);
  else if (f.key == "kCGSSessionUserIDKey") s.uid = TRY(number("session uid", f.value));
  else if (f.key == "kCGSSessionGroupIDKey") s.gid = TRY(number("session gid", f.value));
  else if (f.key == "kCGSSessionOnConsoleKey") s.on_console = f.value == "TRUE";
  else if (f.key == "kCGSessionLoginDoneKey") s.login_done = f.value == "TRUE";
  return {};
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<DynamicStoreAnswer> parse_dynamic_store(std::string_view text) {
  std::optional<std::string> name;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::vector<ConsoleSession> sessions;
  bool in_array = false;
  std::optional<OpenSession> session;

  for (const std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    if (line == "SessionInfo : <array> {" && !session) {
      in_array = true;
      continue;
    }
    if (in_array && ends_with(line, ": <dictionary> {")) {
      if (session) {
        return std::unexpected(fail("dynamic_store_parse", "nested console session dictionaries are ambiguous"));
      }
      session.emplace();
      continue;
    }
    if (session) {
      if (line == "}") {
        sessions.push_back(TRY(close_session(*session)));
        session.reset();
      } else if (const auto f = field(line)) {
        TRY(read_session_field(*session, *f));
      }
      continue;
    }
    const auto f = field(line);
    if (!f) continue;
    if (f->key == "Name") name = std::string(f->value);
    else if (f->key == "UID") uid = TRY(number("console uid", f->value));
    else if (f->key == "GID") gid = TRY(number("console gid", f->value));
  }

  if (session) return std::unexpected(fail("dynamic_store_parse", "unterminated console session dictionary"));
  if (!name) return std::unexpected(fail("no_console_user", "dynamic store has no console Name"));
  if (!uid) return std::unexpected(fail("no_console_user", "dynamic store has no console UID"));
  if (!gid) return std::unexpected(fail("no_console_user", "dynamic store has no console GID"));
  return DynamicStoreAnswer{std::move(*name), *uid, *gid, std::move(sessions)};
}

}  // namespace halcyra::macos
