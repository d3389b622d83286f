// The installed-via record: the installer's durable list of what it placed on the machine
// (".halcyra/installed-via-halcyra.json"), and the agentd pointer file ("agentd-path.json") that
// tells other programs where the managed agentd lives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"

namespace halcyra::plan {

// The schema this installer writes and fully understands; versions 1 and 2 are read, anything
// above is a newer schema that is never trusted or changed.
inline constexpr std::uint32_t kInstalledViaFormatVersion = 2;

struct InstalledEntry {
  std::string category;  // "binary", "desktop_app", "service", ...
  std::optional<std::string> component;
  std::string path;  // bytes of an absolute host path
  std::optional<std::string> version;
  std::optional<std::string> sha256;
  std::optional<std::string> digest_kind;
  std::optional<std::string> source_sha256;
  std::optional<std::string> executable;
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> team_identifier;
  std::optional<std::string> state;
  std::optional<std::string> host_label;
  std::optional<std::string> config_format;
  std::optional<std::int64_t> added_at;

  friend bool operator==(const InstalledEntry&, const InstalledEntry&) = default;
};

struct InstalledVia {
  std::uint32_t format_version = kInstalledViaFormatVersion;
  std::optional<std::string> written_by;
  std::optional<std::string> install_mode;
  std::vector<InstalledEntry> entries;

  bool newer_schema() const { return format_version > kInstalledViaFormatVersion; }
  friend bool operator==(const InstalledVia&, const InstalledVia&) = default;
};

// Pretty-printed JSON, two-space indent, keys in record order, absent values omitted, no trailing
// newline. ManifestError "failed to serialize installed-via manifest: {}" when a text is not UTF-8.
Result<std::string> serialize_installed_via(const InstalledVia& record);

// Unknown keys are ignored; a repeated key, a missing "category" or "path", or a wrong type is
// ManifestError "invalid installed-via manifest JSON: {}"; no "format_version" is ManifestError
// "installed-via manifest is missing format_version".
Result<InstalledVia> parse_installed_via(std::string_view text);

// The managed agentd: the first "binary" entry of component "agentd", else the first entry whose
// last path component is "halcyra-agentd" or "halcyra-agentd.exe" in any ASCII case.
const InstalledEntry* find_agentd_entry(std::span<const InstalledEntry> entries);
// The first entry of category "desktop_app".
const InstalledEntry* find_desktop_entry(std::span<const InstalledEntry> entries);
// The first entry of category "service".
const InstalledEntry* find_service_entry(std::span<const InstalledEntry> entries);

enum class ServiceState : std::uint8_t { Active, Inactive, Unknown };
std::string_view to_text(ServiceState state);
// The state of a service entry: its "state" trimmed and ASCII-lowercased; unknown without one.
ServiceState service_state(const InstalledEntry* service_entry);

// The four-line pointer file {"schema_version": 1, "agentd_path": path}, no trailing newline.
// TransactionInvariant "serialize agentd pointer: path contains invalid UTF-8 characters" when the
// path bytes are not UTF-8.
Result<std::string> serialize_agentd_pointer(std::string_view agentd_path);

}  // namespace halcyra::plan
