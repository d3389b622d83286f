/*
 * Turns the embedded uninstall contract JSON into typed rows and answers lookups on them. Parsing
 * goes from the strict reader through one read function per kind of object, each taking its listed
 * fields through Fields, and the first failure ends it. The parsed contract and the Windows layout
 * derived from it are built once, on first use, and then shared read-only; a failure there ends
 * the process, while the functions that take text or a contract report failure to their caller.
 */
#include "contract/uninstall_contract.hpp"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <utility>

#include "base/path.hpp"
#include "halcyra/uninstall_contract_text.hpp"
#include "json/strict_reader.hpp"

namespace halcyra::contract {
namespace {

using Json = json::Json;

constexpr std::string_view kInvalid = "valid uninstall contract JSON: ";

// The contract nests four levels; anything much deeper is not a contract.
constexpr std::size_t kMaxDepth = 16;

std::unexpected<InstallerError> invalid(std::string detail) {
  return std::unexpected(InstallerError::embedded_data(std::string(kInvalid) + detail));
}

// A value of the document with its JSON pointer: a repeated member is refused only where it is a
// listed field, so the reader must know where it stands.
struct At {
  const Json& value;
  std::string pointer;
  const json::Pointers& repeated;
};

// The listed fields of one object. The shared reader keeps one of two equal names; the repeat is
// recorded under its pointer and refused here, on reading that field.
class Fields {
 public:
  // Keeps a reference to `at`, not a copy, so the At must outlive the Fields; the read functions
  // ensure this by opening it on their own parameter.
  static Result<Fields> open(const At& at, std::string_view what) {
    if (!at.value.is_object()) return invalid("invalid type: expected " + std::string(what) + " to be an object");
    return Fields(at);
  }

  Result<const Json*> find(std::string_view name, bool required) const {
    // Tested before the lookup, because the lookup would find the surviving copy and hide the
    // repeat. A repeated member that no read function asks for therefore passes.
    if (at_.repeated.contains(json::child_pointer(at_.pointer, name)))
      return invalid("duplicate field `" + std::string(name) + "`");
    const auto it = at_.value.find(std::string(name));
    if (it != at_.value.end()) return &*it;
    if (required) return invalid("missing field `" + std::string(name) + "`");
    return nullptr;
  }

  Result<std::string> text(std::string_view name) const {
    const Json* f = TRY(find(name, true));
    if (!f->is_string()) return not_a_string(name);
    return f->get<std::string>();
  }

  // A missing field and an explicit null both give none; a repeated field or a value of another
  // type still fails.
  Result<std::optional<std::string>> optional_text(std::string_view name) const {
    const Json* f = TRY(find(name, false));
    if (!f || f->is_null()) return std::nullopt;
    if (!f->is_string()) return not_a_string(name);
    return f->get<std::string>();
  }

  Result<std::uint32_t> u32(std::string_view name) const {
    const Json* f = TRY(find(name, true));
    // The type test runs first, so a negative or fractional number never reaches the conversion.
    // 4294967295 passes, and 4294967296 is refused before the cast below could cut it to 0.
    if (!f->is_number_unsigned() || f->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return invalid("invalid type: field `" + std::string(name) + "` must be an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(f->get<std::uint64_t>());
  }

  Result<At> member(std::string_view name) const {
    const Json* f = TRY(find(name, true));
    return At{*f, json::child_pointer(at_.pointer, name), at_.repeated};
  }

  // Reads the elements in order with `read_one` and fails on the first bad one. Each element gets
  // its own pointer, such as /paths/2 for the third path, so that a repeat inside it is matched to
  // that element alone. The list must be present but may be empty.
  template <class T>
  Result<std::vector<T>> list(std::string_view name, Result<T> (*read_one)(const At&)) const {
    const Json* f = TRY(find(name, true));
    if (!f->is_array()) return invalid("invalid type: field `" + std::string(name) + "` must be a list");
    const std::string pointer = json::child_pointer(at_.pointer, name);
    std::vector<T> out;
    out.reserve(f->size());
    for (std::size_t i = 0; i < f->size(); ++i)
      out.push_back(TRY(read_one(At{(*f)[i], json::child_pointer(pointer, std::to_string(i)), at_.repeated})));
    return out;
  }

 private:
  explicit Fields(const At& at) : at_(at) {}
  static std::unexpected<InstallerError> not_a_string(std::string_view name) {
    return invalid("invalid type: field `" + std::string(name) + "` must be a string");
  }

  const At& at_;
};

Result<CopyContract> read_copy(const At& at) {
  const Fields f = TRY(Fields::open(at, "copy"));
  CopyContract c;
  c.remove_button = TRY(f.text("remove_button"));
  c.remove_heading = TRY(f.text("remove_heading"));
  c.remove_body = TRY(f.text("remove_body"));
  c.erase_button = TRY(f.text("erase_button"));
  c.erase_heading = TRY(f.text("erase_heading"));
  c.erase_body = TRY(f.text("erase_body"));
  return c;
}

// The last three fields may be absent or null. The others must be strings, but an unknown
// platform, root or action is not refused here; the lookups below compare them.
Result<PathSpec> read_path(const At& at) {
  const Fields f = TRY(Fields::open(at, "a path"));
  PathSpec p;
  p.id = TRY(f.text("id"));
  p.platform = TRY(f.text("platform"));
  p.root = TRY(f.text("root"));
  p.path = TRY(f.text("path"));
  p.action = TRY(f.text("action"));
  p.role = TRY(f.text("role"));
  p.service_label = TRY(f.optional_text("service_label"));
  p.service_manager = TRY(f.optional_text("service_manager"));
  p.producer_field = TRY(f.optional_text("producer_field"));
  return p;
}

Result<BrandRename> read_brand(const At& at) {
  const Fields f = TRY(Fields::open(at, "a brand rename"));
  BrandRename b;
  b.retired = TRY(f.text("retired"));
  b.current = TRY(f.text("current"));
  return b;
}

Result<RecoveryGuardSpec> read_recovery(const At& at) {
  const Fields f = TRY(Fields::open(at, "a recovery guard"));
  RecoveryGuardSpec g;
  g.id = TRY(f.text("id"));
  g.platform = TRY(f.text("platform"));
  g.root = TRY(f.text("root"));
  g.path = TRY(f.text("path"));
  g.authority = TRY(f.text("authority"));
  g.policy = TRY(f.text("policy"));
  g.role = TRY(f.text("role"));
  return g;
}

Result<ExclusionGuardSpec> read_exclusion(const At& at) {
  const Fields f = TRY(Fields::open(at, "an exclusion guard"));
  ExclusionGuardSpec g;
  g.id = TRY(f.text("id"));
  g.platform = TRY(f.text("platform"));
  g.root = TRY(f.text("root"));
  g.path = TRY(f.text("path"));
  g.leaf = TRY(f.text("leaf"));
  g.authority = TRY(f.text("authority"));
  g.policy = TRY(f.text("policy"));
  g.role = TRY(f.text("role"));
  return g;
}

Result<PathPatternSpec> read_pattern(const At& at) {
  const Fields f = TRY(Fields::open(at, "a pattern"));
  PathPatternSpec p;
  p.id = TRY(f.text("id"));
  p.platform = TRY(f.text("platform"));
  p.root = TRY(f.text("root"));
  p.directory = TRY(f.text("directory"));
  p.prefix = TRY(f.text("prefix"));
  p.suffix = TRY(f.text("suffix"));
  p.action = TRY(f.text("action"));
  p.role = TRY(f.text("role"));
  return p;
}

// The schema number is only read here and compared in parse_uninstall_contract after the whole
// document has been read, so a contract of another schema that lacks a listed field is reported
// for that field.
Result<UninstallContract> read_contract(const At& at) {
  const Fields f = TRY(Fields::open(at, "the contract"));
  UninstallContract c;
  c.schema_version = TRY(f.u32("schema_version"));
  c.copy = TRY(read_copy(TRY(f.member("copy"))));
  c.paths = TRY(f.list("paths", read_path));
  c.brand_history = TRY(f.list("brand_history", read_brand));
  c.recovery_guards = TRY(f.list("recovery_guards", read_recovery));
  c.exclusion_guards = TRY(f.list("exclusion_guards", read_exclusion));
  c.patterns = TRY(f.list("patterns", read_pattern));
  return c;
}

// The reader's failure in the contract's own words: a syntax error keeps the library's tag.
std::unexpected<InstallerError> unreadable(const json::ReadFailure& failure) {
  switch (failure.kind) {
    case json::ReadFailure::Kind::TooDeep: return invalid("nesting is too deep");
    case json::ReadFailure::Kind::Syntax: return invalid(failure.library_tag + failure.text);
    case json::ReadFailure::Kind::Repeated:  // not asked for: repeats are recorded
    case json::ReadFailure::Kind::OutOfMemory: return invalid(failure.text);
  }
  return invalid(failure.text);
}

// The contract is program data: failing to read it is a defect of this build, not of anything the
// user supplied, and nothing sound can run without it.
[[noreturn]] void contract_defect(const InstallerError& error) {
  const std::string line = errors::report_text(error);
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

std::string replace_uid(std::string_view in, std::uint32_t uid) {
  constexpr std::string_view kToken = "{uid}";
  const std::string decimal = std::to_string(uid);
  std::string out;
  // The search resumes after the token in the input, so inserted digits are not scanned again. For
  // uid 501, "{uid}.generation.fence" becomes "501.generation.fence"; text without a token comes
  // back unchanged.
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
    // Skipping empty segments keeps doubled, leading and trailing slashes out of the result:
    // "/a//b" gives "/tmp/a/b", and an empty path gives "/tmp".
    if (!segment.empty()) {
      out += '/';
      out.append(segment);
    }
  }
  return out;
}

// With duplicate ids the first row wins. The result points into `c.paths` and is null when no row
// has the id.
const PathSpec* find_path(const UninstallContract& c, std::string_view id) {
  for (const PathSpec& p : c.paths)
    if (p.id == id) return &p;
  return nullptr;
}

std::unexpected<InstallerError> defect(std::string message) {
  return std::unexpected(InstallerError::embedded_data(std::move(message)));
}

// On success the pointer is not null, so callers dereference it at once; it points into `c` and is
// good only while that contract lives.
Result<const PathSpec*> windows_row(const UninstallContract& c, std::string_view id) {
  const PathSpec* row = find_path(c, id);
  if (!row) return defect("contract.json must declare " + std::string(id));
  if (row->platform != "windows") return defect(row->id + " is Windows");
  if (row->root != "local_app_data") return defect(row->id + " must be rooted at %LOCALAPPDATA%");
  return row;
}

}  // namespace

Result<UninstallContract> parse_uninstall_contract(std::string_view text) {
  // Repeats are recorded rather than refused by the reader, so that Fields can decide which ones
  // matter.
  auto document = json::read_strict(text, kMaxDepth, json::OnRepeat::Record);
  if (!document) return unreadable(document.error());
  UninstallContract contract = TRY(read_contract(At{document->root, "", document->repeated}));
  if (contract.schema_version != kUninstallContractSchema) return defect("supported uninstall contract schema");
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

// The first row with this role for macOS or for all platforms decides; if its root is unknown the
// answer is none, and later rows are not tried. A "home_or_temp" path is placed under /tmp, and an
// "absolute" one is kept apart from the uid. With uid 501, a home_or_temp path "x/{uid}" becomes
// "/tmp/x/501".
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

// Takes the application's folder and file name from one row and the data root from another, and
// refuses the contract when either row has another platform, root or action than expected. The
// action tests keep the application row to a single file and the data root to Erase.
Result<WindowsLayout> derive_windows_layout(const UninstallContract& contract) {
  const PathSpec& app = *TRY(windows_row(contract, "managed_desktop_windows"));
  if (app.action != "remove_file")
    return defect(app.id +
                  " is a single application file; a directory or erase-scoped action there "
                  "would change what an ordinary Remove touches");
  // Splits at the last slash: "A/B/c.exe" gives the folder "A/B" and the file "c.exe".
  std::size_t slash = app.path.rfind('/');
  if (slash == std::string::npos) return defect("managed_desktop_windows must be <dir>/<file>");

  const PathSpec& data = *TRY(windows_row(contract, "desktop_named_windows"));
  if (data.action != "erase_dir")
    return defect(data.id +
                  " is the Erase-only data root; a Remove-scoped action there would delete "
                  "user data on an ordinary uninstall");
  return WindowsLayout{app.path.substr(0, slash), app.path.substr(slash + 1), data.path};
}

const WindowsLayout& windows_layout() {
  static const WindowsLayout layout = [] {
    // Builds the shared contract first if nothing has yet, so this call can also abort on a
    // contract that does not parse.
    auto derived = derive_windows_layout(uninstall_contract());
    if (!derived) contract_defect(derived.error());
    return std::move(*derived);
  }();
  return layout;
}

// Rows keep the contract's order, and those for "all" are included whatever platform is asked for.
// A producer field that is present but empty still counts. The pointers reach into
// `contract.paths`, so they last only while that vector is alive and unchanged.
std::vector<const PathSpec*> producer_rows(const UninstallContract& contract, std::string_view platform) {
  std::vector<const PathSpec*> rows;
  for (const PathSpec& p : contract.paths)
    if ((p.platform == platform || p.platform == "all") && p.producer_field) rows.push_back(&p);
  return rows;
}

}  // namespace halcyra::contract
