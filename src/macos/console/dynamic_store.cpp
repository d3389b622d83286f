/*
 * Holds two line-by-line readers of scutil output, each making one pass over trimmed lines.
 * parse_dynamic_store tracks whether a session dictionary is open: inside one, fields go to an
 * OpenSession that becomes a ConsoleSession at its closing brace; outside, they can set the
 * console Name, UID or GID. parse_store_dictionary is general and builds a StoreValue tree with a
 * stack of open containers. The first skips fields it does not know, while the second refuses a
 * line it cannot place.
 */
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
// Splits at the first " : ", so a value may hold the separator itself: "Name : a : b" gives the
// key "Name" and the value "a : b". Both views point into the caller's text.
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

// A session while its lines are still arriving. The optionals tell a field that was not printed
// from one whose value is 0, such as root's uid; a flag that is not printed stays false.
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

// Other keys are ignored, and a repeated key overwrites the earlier value. The login-done key is
// spelled with one S fewer than the other four, so it does not share their prefix.
Result<> read_session_field(OpenSession& s, const Field& f) {
  if (f.key == "kCGSSessionUserNameKey") s.username = std::string(f.value);
  else if (f.key == "kCGSSessionUserIDKey") s.uid = TRY(number("session uid", f.value));
  else if (f.key == "kCGSSessionGroupIDKey") s.gid = TRY(number("session gid", f.value));
  else if (f.key == "kCGSSessionOnConsoleKey") s.on_console = f.value == "TRUE";
  else if (f.key == "kCGSessionLoginDoneKey") s.login_done = f.value == "TRUE";
  return {};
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
    // With a session open this line is not taken here but falls through to the nested-array
    // refusal below.
    if (line == "SessionInfo : <array> {" && !session) {
      in_array = true;
      continue;
    }
    // A line ending in ": <dictionary> {" opens one, and so does a field whose value is that opener
    // however the line is spaced: such a value is never a session's name (whose closing "}" would
    // then end the session early).
    const auto f = field(line);
    if (in_array && (line.ends_with(": <dictionary> {") || (f && f->value == "<dictionary> {"))) {
      if (session) {
        return std::unexpected(fail("dynamic_store_parse", "nested console session dictionaries are ambiguous"));
      }
      session.emplace();
      continue;
    }
    if (session) {
      if (line.ends_with(": <array> {") || (f && f->value == "<array> {")) {
        return std::unexpected(fail("dynamic_store_parse", "a console session holds a nested array"));
      }
      if (line == "}") {
        sessions.push_back(TRY(close_session(*session)));
        session.reset();
      } else if (f) {
        TRY(read_session_field(*session, *f));
      }
      continue;
    }
    // The closing brace of the SessionInfo array ends up here, since no session is open by then,
    // and is skipped because it is not a field.
    if (!f) continue;
    if (f->key == "Name") name = std::string(f->value);
    else if (f->key == "UID") uid = TRY(number("console uid", f->value));
    else if (f->key == "GID") gid = TRY(number("console gid", f->value));
  }

  // Tested before the console fields because an unclosed session takes in the lines after it: a
  // Name printed later would otherwise be reported as missing.
  if (session) return std::unexpected(fail("dynamic_store_parse", "unterminated console session dictionary"));
  if (!name) return std::unexpected(fail("no_console_user", "dynamic store has no console Name"));
  if (!uid) return std::unexpected(fail("no_console_user", "dynamic store has no console UID"));
  if (!gid) return std::unexpected(fail("no_console_user", "dynamic store has no console GID"));
  return DynamicStoreAnswer{std::move(*name), *uid, *gid, std::move(sessions)};
}

// A linear search in which the first of duplicate keys wins. The pointer leads into this value's
// own members, so it must not outlive them.
const StoreValue* StoreValue::find(std::string_view key) const {
  if (kind != Kind::dictionary) return nullptr;
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::expected<StoreValue, std::string> parse_store_dictionary(std::string_view text) {
  constexpr std::size_t kMaxDepth = 8;
  StoreValue root;
  root.kind = StoreValue::Kind::dictionary;
  // The open containers, innermost last; empty before the first line and after the last "}".
  std::vector<StoreValue*> open;
  bool done = false;
  std::size_t number = 0;
  for (const std::string_view raw : split_lines(text)) {
    ++number;
    const std::string_view line = trim(raw);
    if (line.empty()) continue;
    const auto refuse = [&](std::string_view why) {
      return std::unexpected("line " + std::to_string(number) + " " + std::string(why) + ": " + std::string(line));
    };
    if (done) return refuse("follows the end of the dictionary");
    if (open.empty()) {
      if (line != "<dictionary> {") return refuse("does not open a dictionary");
      open.push_back(&root);
      continue;
    }
    if (line == "}") {
      open.pop_back();
      done = open.empty();
      continue;
    }
    const std::size_t sep = line.find(" : ");
    // Trimming cuts the blank after a separator with no value, leaving "key :"; such a line is
    // kept as a member with empty text.
    const bool bare = sep == std::string_view::npos && line.ends_with(" :");
    if (sep == std::string_view::npos && !bare) return refuse("is not a \"key : value\"");
    const std::string key(bare ? line.substr(0, line.size() - 2) : line.substr(0, sep));
    const std::string_view value = bare ? std::string_view() : trim(line.substr(sep + 3));
    StoreValue& parent = *open.back();
    // A row's key must equal the number of rows already read: after "0" and "1" only "2" is
    // accepted, so a gap or a repeat is refused.
    if (parent.kind == StoreValue::Kind::array && key != std::to_string(parent.members.size())) {
      return refuse("is not the next row of its array");
    }
    StoreValue member;
    if (value == "<dictionary> {") member.kind = StoreValue::Kind::dictionary;
    else if (value == "<array> {") member.kind = StoreValue::Kind::array;
    else member.text = std::string(value);
    // Growing this vector may move the parent's earlier children. That is harmless because the
    // parent is the innermost open container, so no pointer in open leads to one of them.
    parent.members.emplace_back(key, std::move(member));
    if (parent.members.back().second.kind != StoreValue::Kind::text) {
      // The root already counts in open, so it and seven levels below it are accepted, and an
      // opener one level deeper is refused.
      if (open.size() >= kMaxDepth) return refuse("nests deeper than " + std::to_string(kMaxDepth));
      open.push_back(&parent.members.back().second);
    }
  }
  // When the end was not reached, open is empty only if no line but blank ones was seen.
  if (!done) return std::unexpected(std::string(open.empty() ? "no dictionary" : "an unterminated dictionary"));
  return root;
}

}  // namespace halcyra::macos
