#include "contract/uninstall_contract.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/path.hpp"
#include "halcyra/uninstall_contract_text.hpp"

namespace halcyra::contract {
namespace {

// A JSON value that keeps every member of an object, repeated names included: nlohmann's DOM keeps
// only the last of two equal names, which would let a repeated field pass unnoticed.
struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, OtherNumber, String, Array, Object };
  Kind kind = Kind::Null;
  std::uint64_t number = 0;
  std::string text;
  std::vector<std::string> keys;  // objects: names, parallel to children
  std::vector<Node> children;     // array elements or member values
};

Node node_of(Node::Kind kind) {
  Node n;
  n.kind = kind;
  return n;
}

// The contract nests four levels; anything much deeper is not a contract, and a bound keeps the
// recursive destruction of the tree shallow.
constexpr std::size_t kMaxDepth = 16;

class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(Node{}); }
  bool boolean(bool) { return add(node_of(Node::Kind::Bool)); }
  bool number_integer(json::number_integer_t) { return add(node_of(Node::Kind::OtherNumber)); }
  bool number_unsigned(json::number_unsigned_t value) {
    Node n = node_of(Node::Kind::Unsigned);
    n.number = value;
    return add(std::move(n));
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return add(node_of(Node::Kind::OtherNumber));
  }
  bool string(json::string_t& value) {
    Node n = node_of(Node::Kind::String);
    n.text = std::move(value);
    return add(std::move(n));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(json::string_t& name) {
    stack_.back().keys.push_back(std::move(name));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(ex.what());
  }

  std::expected<Node, std::string> finish(bool parsed) {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    if (!parsed || !root_) return std::unexpected(std::string("incomplete document"));
    return std::move(*root_);
  }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  bool open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) return fail("nesting is too deep");
    stack_.push_back(node_of(kind));
    return true;
  }
  bool close() {
    Node done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }
  bool add(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
    } else {
      stack_.back().children.push_back(std::move(n));
    }
    return true;
  }

  std::vector<Node> stack_;
  std::optional<Node> root_;
  std::string error_;
};

// Field readers: each returns false with `err` set, so a record reads as one && chain.
const Node* find_field(const Node& obj, std::string_view name, bool required, std::string& err) {
  const Node* found = nullptr;
  for (std::size_t i = 0; i < obj.keys.size(); ++i) {
    if (obj.keys[i] != name) continue;
    if (found) {
      err = "duplicate field `" + std::string(name) + "`";
      return nullptr;
    }
    found = &obj.children[i];
  }
  if (!found && required) err = "missing field `" + std::string(name) + "`";
  return found;
}

bool expect_object(const Node& n, std::string_view what, std::string& err) {
  if (n.kind == Node::Kind::Object) return true;
  err = "invalid type: expected " + std::string(what) + " to be an object";
  return false;
}

bool text(const Node& obj, std::string_view name, std::string& out, std::string& err) {
  const Node* f = find_field(obj, name, true, err);
  if (!f) return false;
  if (f->kind != Node::Kind::String) {
    err = "invalid type: field `" + std::string(name) + "` must be a string";
    return false;
  }
  out = f->text;
  return true;
}

bool optional_text(const Node& obj, std::string_view name, std::optional<std::string>& out,
                   std::string& err) {
  const Node* f = find_field(obj, name, false, err);
  if (!err.empty()) return false;
  if (!f || f->kind == Node::Kind::Null) return true;
  if (f->kind != Node::Kind::String) {
    err = "invalid type: field `" + std::string(name) + "` must be a string";
    return false;
  }
  out = f->text;
  return true;
}

template <class T, class ReadOne>
bool member(const Node& obj, std::string_view name, T& out, std::string& err, ReadOne read_one) {
  const Node* f = find_field(obj, name, true, err);
  return f && read_one(*f, out, err);
}

template <class T, class ReadOne>
bool list(const Node& obj, std::string_view name, std::vector<T>& out, std::string& err,
          ReadOne read_one) {
  const Node* f = find_field(obj, name, true, err);
  if (!f) return false;
  if (f->kind != Node::Kind::Array) {
    err = "invalid type: field `" + std::string(name) + "` must be a list";
    return false;
  }
  out.reserve(f->children.size());
  for (const Node& item : f->children) {
    T value;
    if (!read_one(item, value, err)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

bool read_copy(const Node& n, CopyContract& c, std::string& err) {
  return expect_object(n, "copy", err) && text(n, "remove_button", c.remove_button, err) &&
         text(n, "remove_heading", c.remove_heading, err) &&
         text(n, "remove_body", c.remove_body, err) &&
         text(n, "erase_button", c.erase_button, err) &&
         text(n, "erase_heading", c.erase_heading, err) && text(n, "erase_body", c.erase_body, err);
}

bool read_path(const Node& n, PathSpec& p, std::string& err) {
  return expect_object(n, "a path", err) && text(n, "id", p.id, err) &&
         text(n, "platform", p.platform, err) && text(n, "root", p.root, err) &&
         text(n, "path", p.path, err) && text(n, "action", p.action, err) &&
         text(n, "role", p.role, err) && optional_text(n, "service_label", p.service_label, err) &&
         optional_text(n, "service_manager", p.service_manager, err) &&
         optional_text(n, "producer_field", p.producer_field, err);
}

bool read_brand(const Node& n, BrandRename& b, std::string& err) {
  return expect_object(n, "a brand rename", err) && text(n, "retired", b.retired, err) &&
         text(n, "current", b.current, err);
}

bool read_recovery(const Node& n, RecoveryGuardSpec& g, std::string& err) {
  return expect_object(n, "a recovery guard", err) && text(n, "id", g.id, err) &&
         text(n, "platform", g.platform, err) && text(n, "root", g.root, err) &&
         text(n, "path", g.path, err) && text(n, "authority", g.authority, err) &&
         text(n, "policy", g.policy, err) && text(n, "role", g.role, err);
}

bool read_exclusion(const Node& n, ExclusionGuardSpec& g, std::string& err) {
  return expect_object(n, "an exclusion guard", err) && text(n, "id", g.id, err) &&
         text(n, "platform", g.platform, err) && text(n, "root", g.root, err) &&
         text(n, "path", g.path, err) && text(n, "leaf", g.leaf, err) &&
         text(n, "authority", g.authority, err) && text(n, "policy", g.policy, err) &&
         text(n, "role", g.role, err);
}

bool read_pattern(const Node& n, PathPatternSpec& p, std::string& err) {
  return expect_object(n, "a pattern", err) && text(n, "id", p.id, err) &&
         text(n, "platform", p.platform, err) && text(n, "root", p.root, err) &&
         text(n, "directory", p.directory, err) && text(n, "prefix", p.prefix, err) &&
         text(n, "suffix", p.suffix, err) && text(n, "action", p.action, err) &&
         text(n, "role", p.role, err);
}

bool read_schema(const Node& obj, std::uint32_t& out, std::string& err) {
  const Node* f = find_field(obj, "schema_version", true, err);
  if (!f) return false;
  if (f->kind != Node::Kind::Unsigned || f->number > std::numeric_limits<std::uint32_t>::max()) {
    err = "invalid type: field `schema_version` must be an unsigned 32-bit integer";
    return false;
  }
  out = static_cast<std::uint32_t>(f->number);
  return true;
}

bool read_contract(const Node& n, UninstallContract& c, std::string& err) {
  return expect_object(n, "the contract", err) && read_schema(n, c.schema_version, err) &&
         member(n, "copy", c.copy, err, read_copy) &&
         list(n, "paths", c.paths, err, read_path) &&
         list(n, "brand_history", c.brand_history, err, read_brand) &&
         list(n, "recovery_guards", c.recovery_guards, err, read_recovery) &&
         list(n, "exclusion_guards", c.exclusion_guards, err, read_exclusion) &&
         list(n, "patterns", c.patterns, err, read_pattern);
}

// The contract is program data: failing to read it is a defect of this build, not of anything the
// user supplied, and nothing sound can run without it.
[[noreturn]] void contract_defect(const std::string& message) {
  std::string line = "halcyra-installer-core: " + message + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

std::string replace_uid(std::string_view in, std::uint32_t uid) {
  constexpr std::string_view kToken = "{uid}";
  const std::string decimal = std::to_string(uid);
  std::string out;
  for (std::size_t pos = 0;;) {
    std::size_t hit = in.find(kToken, pos);
    if (hit == std::string_view::npos) {
      out.append(in.substr(pos));
      return out;
    }
    out.append(in.substr(pos, hit - pos));
    out += decimal;
    pos = hit + kToken.size();
  }
}

// Joins "/tmp" with the "/"-separated segments of a relative path.
std::string under_tmp(std::string_view path) {
  std::string out = "/tmp";
  for (const std::string_view segment : base::split_path(path)) {
    if (!segment.empty()) {
      out += '/';
      out.append(segment);
    }
  }
  return out;
}

const PathSpec* find_path(const UninstallContract& c, std::string_view id) {
  for (const PathSpec& p : c.paths)
    if (p.id == id) return &p;
  return nullptr;
}

std::expected<const PathSpec*, std::string> windows_row(const UninstallContract& c, std::string_view id) {
  const PathSpec* row = find_path(c, id);
  if (!row) return std::unexpected("contract.json must declare " + std::string(id));
  if (row->platform != "windows") return std::unexpected(row->id + " is Windows");
  if (row->root != "local_app_data")
    return std::unexpected(row->id + " must be rooted at %LOCALAPPDATA%");
  return row;
}

}  // namespace

std::expected<UninstallContract, std::string> parse_uninstall_contract(std::string_view text) {
  constexpr std::string_view kInvalid = "valid uninstall contract JSON: ";
  TreeBuilder builder;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text, &builder);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(kInvalid) + ex.what());
  }
  auto tree = builder.finish(parsed);
  if (!tree) return std::unexpected(std::string(kInvalid) + tree.error());
  UninstallContract contract;
  std::string err;
  if (!read_contract(*tree, contract, err)) return std::unexpected(std::string(kInvalid) + err);
  if (contract.schema_version != kUninstallContractSchema)
    return std::unexpected(std::string("supported uninstall contract schema"));
  return contract;
}

const UninstallContract& uninstall_contract() {
  // A function-local static is initialised exactly once, also when several threads race to it.
  static const UninstallContract contract = [] {
    auto parsed = parse_uninstall_contract(kUninstallContractJson);
    if (!parsed) contract_defect(parsed.error());
    return std::move(*parsed);
  }();
  return contract;
}

std::optional<ResolvedExclusionGuard> resolve_exclusion_guard(const UninstallContract& contract,
                                                              std::string_view role, std::uint32_t uid) {
  for (const ExclusionGuardSpec& g : contract.exclusion_guards) {
    if ((g.platform != "macos" && g.platform != "all") || g.role != role) continue;
    std::string path = replace_uid(g.path, uid);
    if (g.root == "home_or_temp") {
      path = under_tmp(path);
    } else if (g.root != "absolute") {
      return std::nullopt;
    }
    return ResolvedExclusionGuard{g.id, std::move(path), replace_uid(g.leaf, uid), g.authority,
                                  g.policy, g.role};
  }
  return std::nullopt;
}

std::optional<ResolvedExclusionGuard> resolve_exclusion_guard(std::string_view role, std::uint32_t uid) {
  return resolve_exclusion_guard(uninstall_contract(), role, uid);
}

std::expected<WindowsLayout, std::string> derive_windows_layout(const UninstallContract& contract) {
  auto desktop = windows_row(contract, "managed_desktop_windows");
  if (!desktop) return std::unexpected(desktop.error());
  const PathSpec& app = **desktop;
  if (app.action != "remove_file")
    return std::unexpected(app.id +
                           " is a single application file; a directory or erase-scoped action there "
                           "would change what an ordinary Remove touches");
  std::size_t slash = app.path.rfind('/');
  if (slash == std::string::npos)
    return std::unexpected(std::string("managed_desktop_windows must be <dir>/<file>"));

  auto named = windows_row(contract, "desktop_named_windows");
  if (!named) return std::unexpected(named.error());
  const PathSpec& data = **named;
  if (data.action != "erase_dir")
    return std::unexpected(data.id +
                           " is the Erase-only data root; a Remove-scoped action there would delete "
                           "user data on an ordinary uninstall");
  return WindowsLayout{app.path.substr(0, slash), app.path.substr(slash + 1), data.path};
}

const WindowsLayout& windows_layout() {
  static const WindowsLayout layout = [] {
    auto derived = derive_windows_layout(uninstall_contract());
    if (!derived) contract_defect(derived.error());
    return std::move(*derived);
  }();
  return layout;
}

std::vector<const PathSpec*> producer_rows(const UninstallContract& contract, std::string_view platform) {
  std::vector<const PathSpec*> rows;
  for (const PathSpec& p : contract.paths)
    if ((p.platform == platform || p.platform == "all") && p.producer_field) rows.push_back(&p);
  return rows;
}

}  // namespace halcyra::contract
