// The uninstall contract: the product's one list of what an install may leave on a machine and how an
// uninstall treats each item, shared with the uninstall side so both name the same files and locks.
// It is program data compiled into the binary, parsed strictly once per process; a document that does
// not parse is a defect of the build, so uninstall_contract() ends the process rather than return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"

namespace halcyra::contract {

struct CopyContract {
  std::string remove_button;
  std::string remove_heading;
  std::string remove_body;
  std::string erase_button;
  std::string erase_heading;
  std::string erase_body;
};

struct PathSpec {
  std::string id;
  std::string platform;
  std::string root;
  std::string path;
  std::string action;
  std::string role;
  std::optional<std::string> service_label;
  std::optional<std::string> service_manager;
  std::optional<std::string> producer_field;
};

struct PathPatternSpec {
  std::string id;
  std::string platform;
  std::string root;
  std::string directory;
  std::string prefix;
  std::string suffix;
  std::string action;
  std::string role;
};

struct RecoveryGuardSpec {
  std::string id;
  std::string platform;
  std::string root;
  std::string path;
  std::string authority;
  std::string policy;
  std::string role;
};

struct ExclusionGuardSpec {
  std::string id;
  std::string platform;
  std::string root;
  std::string path;
  std::string leaf;
  std::string authority;
  std::string policy;
  std::string role;
};

struct BrandRename {
  std::string retired;
  std::string current;
};

struct UninstallContract {
  std::uint32_t schema_version = 0;
  CopyContract copy;
  std::vector<PathSpec> paths;
  std::vector<BrandRename> brand_history;
  std::vector<RecoveryGuardSpec> recovery_guards;
  std::vector<ExclusionGuardSpec> exclusion_guards;
  std::vector<PathPatternSpec> patterns;
};

inline constexpr std::uint32_t kUninstallContractSchema = 3;

// Guard roles of the install/uninstall exclusion fence.
inline constexpr std::string_view kSharedExclusionRole = "install_uninstall_exclusion";
inline constexpr std::string_view kAccountExclusionRole = "install_uninstall_user_exclusion";
inline constexpr std::string_view kExclusionFencePolicy = "exclusive_durable_generation_fence";

// Reads a contract document strictly: every listed field required, a repeated listed field refused,
// unknown fields ignored, schema 3 only. The error is EmbeddedData with the whole message ("valid
// uninstall contract JSON: missing field `leaf`", "supported uninstall contract schema").
Result<UninstallContract> parse_uninstall_contract(std::string_view text);

// The embedded contract, parsed on first use under one-time initialisation; every call returns the
// same object. A document that does not parse ends the process with its message.
const UninstallContract& uninstall_contract();

// An exclusion guard with "{uid}" replaced and its root resolved; paths are those of the host
// (callers map them through HostLayout::host_path).
struct ResolvedExclusionGuard {
  std::string id;
  std::string path;
  std::string leaf;
  std::string authority;
  std::string policy;
  std::string role;
};

// The first macOS (or all-platform) exclusion guard with this role, or none.
std::optional<ResolvedExclusionGuard> resolve_exclusion_guard(const UninstallContract& contract,
                                                              std::string_view role, std::uint32_t uid);
std::optional<ResolvedExclusionGuard> resolve_exclusion_guard(std::string_view role, std::uint32_t uid);

struct WindowsLayout {
  std::string desktop_dir;
  std::string desktop_file;
  std::string data_root;
};

// The consistency checks on the Windows rows, with their messages (EmbeddedData).
Result<WindowsLayout> derive_windows_layout(const UninstallContract& contract);
// Derived once per process from the embedded contract; a violation ends the process with its message.
const WindowsLayout& windows_layout();

// The path rows of one platform (or "all") that an installer managed path produces, in document order:
// comparing an installer's managed paths with the contract is one loop over these.
std::vector<const PathSpec*> producer_rows(const UninstallContract& contract, std::string_view platform);

}  // namespace halcyra::contract
