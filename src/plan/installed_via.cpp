/*
 * Turns the installed-via record into JSON text and back, and looks up entries in it. Reading
 * parses the whole document first, then typed field readers fill the record, and the first failure
 * ends the parse without a partial record. Writing builds an ordered object, leaving out absent
 * optionals, and prints it. Both directions list the entry fields by hand, so a new field needs a
 * line in read_entry and in installed_via_to_json, or a rewrite loses it.
 */
#include "plan/installed_via.hpp"

#include <limits>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "plan/json_support.hpp"

namespace halcyra::plan {
namespace {

using nlohmann::json;
using detail::OrderedJson;

std::unexpected<InstallerError> invalid(std::string detail) {
  return std::unexpected(detail::invalid_installed_via(std::move(detail)));
}

// An empty context stands for the top level: written_by with "" gives "`written_by`", while path
// with "entries[2]" gives "`path` in entries[2]".
std::string where(std::string_view key, std::string_view context) {
  std::string out = "`" + std::string(key) + "`";
  if (!context.empty()) out += " in " + std::string(context);
  return out;
}

Result<std::optional<std::string>> optional_text(const json& object, std::string_view key,
                                                 std::string_view context) {
  const auto it = object.find(key);
  // Null and absent mean the same for an optional field.
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return invalid("invalid type for " + where(key, context) + ": expected a string");
  return it->get<std::string>();
}

Result<std::string> required_text(const json& object, std::string_view key, std::string_view context) {
  const auto it = object.find(key);
  if (it == object.end()) return invalid("missing field " + where(key, context));
  // Null lands here and fails as a wrong type, since only an absent key counts as missing.
  if (!it->is_string()) return invalid("invalid type for " + where(key, context) + ": expected a string");
  return it->get<std::string>();
}

Result<std::optional<std::int64_t>> optional_i64(const json& object, std::string_view key,
                                                 std::string_view context) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // Unsigned values must be tested first, because the library's is_number_integer is true for them
  // too: 9223372036854775808 would reach the second branch and convert to a negative number. Here
  // it falls through to the error, as floats such as 1.0 do.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
  } else if (it->is_number_integer()) {
    return it->get<std::int64_t>();
  }
  return invalid("invalid value for " + where(key, context) + ": expected a signed 64-bit integer");
}

Result<InstalledEntry> read_entry(const json& value, std::size_t index) {
  const std::string context = "entries[" + std::to_string(index) + "]";
  if (!value.is_object()) return invalid("invalid type for " + context + ": expected an object");
  InstalledEntry e;
  // With several bad fields, the order of these reads decides which error is reported: a missing
  // category comes before a missing path.
  e.category = TRY(required_text(value, "category", context));
  e.component = TRY(optional_text(value, "component", context));
  e.path = TRY(required_text(value, "path", context));
  e.version = TRY(optional_text(value, "version", context));
  e.sha256 = TRY(optional_text(value, "sha256", context));
  e.digest_kind = TRY(optional_text(value, "digest_kind", context));
  e.source_sha256 = TRY(optional_text(value, "source_sha256", context));
  e.executable = TRY(optional_text(value, "executable", context));
  e.bundle_identifier = TRY(optional_text(value, "bundle_identifier", context));
  e.team_identifier = TRY(optional_text(value, "team_identifier", context));
  e.state = TRY(optional_text(value, "state", context));
  e.host_label = TRY(optional_text(value, "host_label", context));
  e.config_format = TRY(optional_text(value, "config_format", context));
  e.added_at = TRY(optional_i64(value, "added_at", context));
  return e;
}

void put(OrderedJson& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

// Both separators count, so Windows paths split on any host: C:\bin\halcyra-agentd.exe gives
// halcyra-agentd.exe. A path ending in a separator gives an empty text.
std::string_view last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

namespace detail {

// Keys print in the order they are inserted, so moving a line here changes the layout of the text.
// Strings are not checked for UTF-8 until dump().
OrderedJson installed_via_to_json(const InstalledVia& record) {
  OrderedJson doc = OrderedJson::object();
  doc["format_version"] = record.format_version;
  put(doc, "written_by", record.written_by);
  put(doc, "install_mode", record.install_mode);
  OrderedJson entries = OrderedJson::array();
  for (const auto& e : record.entries) {
    OrderedJson o = OrderedJson::object();
    o["category"] = e.category;
    put(o, "component", e.component);
    o["path"] = e.path;
    put(o, "version", e.version);
    put(o, "sha256", e.sha256);
    put(o, "digest_kind", e.digest_kind);
    put(o, "source_sha256", e.source_sha256);
    put(o, "executable", e.executable);
    put(o, "bundle_identifier", e.bundle_identifier);
    put(o, "team_identifier", e.team_identifier);
    put(o, "state", e.state);
    put(o, "host_label", e.host_label);
    put(o, "config_format", e.config_format);
    if (e.added_at) o["added_at"] = *e.added_at;
    entries.push_back(std::move(o));
  }
  doc["entries"] = std::move(entries);
  return doc;
}

}  // namespace detail

Result<std::string> serialize_installed_via(const InstalledVia& record) {
  try {
    return detail::installed_via_to_json(record).dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(InstallerError::manifest("failed to serialize installed-via manifest: " +
                                                    detail::json_error_text(error)));
  }
}

Result<InstalledVia> parse_installed_via(std::string_view text) {
  const json doc = TRY(detail::parse_installed_via_json(text));
  if (!doc.is_object()) return invalid("invalid type: expected an object at the top level");
  InstalledVia record;
  const auto version = doc.find("format_version");
  const bool has_version = version != doc.end() && !version->is_null();
  if (has_version) {
    // The range check must precede the narrowing cast: 4294967296 would otherwise become 0.
    // Negative numbers and floats are not unsigned, so they fail here too.
    if (!version->is_number_unsigned() ||
        version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return invalid("invalid value for `format_version`: expected an unsigned 32-bit integer");
    }
    record.format_version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  }
  record.written_by = TRY(optional_text(doc, "written_by", ""));
  record.install_mode = TRY(optional_text(doc, "install_mode", ""));
  const auto entries = doc.find("entries");
  if (entries != doc.end() && !entries->is_null()) {
    if (!entries->is_array()) return invalid("invalid type for `entries`: expected an array");
    record.entries.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      record.entries.push_back(TRY(read_entry((*entries)[i], i)));
    }
  }
  // Without this check the record would keep its default format_version and pass as current. It
  // runs last, so a malformed entry is reported before the missing version. A version above the
  // known one still parses, and newer_schema() tells the caller.
  if (!has_version) {
    return std::unexpected(InstallerError::manifest("installed-via manifest is missing format_version"));
  }
  return record;
}

// The result points into the caller's entries, so it is valid only while they stay in place; null
// means no match. The first loop scans the whole list before the path fallback, so an explicit
// agentd entry wins over an earlier one that matches only by file name.
const InstalledEntry* find_agentd_entry(std::span<const InstalledEntry> entries) {
  for (const auto& e : entries) {
    if (e.category == "binary" && e.component == "agentd") return &e;
  }
  for (const auto& e : entries) {
    // The fallback ignores category and component: /opt/Halcyra-Agentd matches whatever its
    // entry's category.
    const std::string leaf = base::ascii_lower(last_component(e.path));
    if (leaf == "halcyra-agentd" || leaf == "halcyra-agentd.exe") return &e;
  }
  return nullptr;
}

const InstalledEntry* find_desktop_entry(std::span<const InstalledEntry> entries) {
  for (const auto& e : entries) {
    if (e.category == "desktop_app") return &e;
  }
  return nullptr;
}

const InstalledEntry* find_service_entry(std::span<const InstalledEntry> entries) {
  for (const auto& e : entries) {
    if (e.category == "service") return &e;
  }
  return nullptr;
}

std::string_view to_text(ServiceState state) {
  switch (state) {
    case ServiceState::Active: return "active";
    case ServiceState::Inactive: return "inactive";
    case ServiceState::Unknown: return "unknown";
  }
  return "unknown";
}

// A null entry, a missing state and unrecognised text all give Unknown, so the result of
// find_service_entry can be passed in unchecked; " Active " gives Active.
ServiceState service_state(const InstalledEntry* service_entry) {
  if (service_entry == nullptr || !service_entry->state) return ServiceState::Unknown;
  const std::string state = base::ascii_lower(base::trim_unicode_space(*service_entry->state));
  if (state == "active") return ServiceState::Active;
  if (state == "inactive") return ServiceState::Inactive;
  return ServiceState::Unknown;
}

Result<std::string> serialize_agentd_pointer(std::string_view agentd_path) {
  // Checked before dump(), whose own failure would carry the library's text instead of this fixed
  // message.
  if (!base::is_utf8(agentd_path)) {
    return std::unexpected(InstallerError::transaction_invariant(
        "serialize agentd pointer: path contains invalid UTF-8 characters"));
  }
  OrderedJson doc = OrderedJson::object();
  doc["schema_version"] = 1;
  doc["agentd_path"] = std::string(agentd_path);
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(InstallerError::transaction_invariant("serialize agentd pointer: " +
                                                                  detail::json_error_text(error)));
  }
}

}  // namespace halcyra::plan
