// The Desktop's bundled-agentd truth record: the release pipeline's statement of what it measured
// inside the final signed Desktop artifact. A record is read with the manifest; a structural problem
// (a listed member missing or mistyped) fails the whole manifest, while a semantic problem only marks
// the record invalid, which makes its Desktop entry unusable.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/installer_error.hpp"

namespace halcyra::manifest {

inline constexpr std::string_view kMacosTruthSchema = "halcyra.desktop.bundled-agentd.v1";
inline constexpr std::string_view kWindowsTruthSchema = "halcyra.windows.desktop.public-truth.v1";

struct BundledAgentdCodeSignature {
  std::string kind;
  std::optional<std::string> identifier;
  std::string team_identifier;
  bool verified = false;
};

// Members both schemas carry.
struct BundledAgentdTruthCommon {
  std::string schema;
  bool present = false;
  std::string artifact_sha256;  // SHA-256 of the signed Desktop artifact
  std::string path;             // where agentd sits inside the app
  std::string version;
  std::string target;
  std::string arch;
  std::string sha256;  // SHA-256 of the agentd executable
  std::string inspection_mode;
};

struct MacosBundledAgentdTruth : BundledAgentdTruthCommon {
  std::optional<std::string> embedded_git_sha;
  BundledAgentdCodeSignature code_signature;
  bool artifact_detached_signature_present = false;
};

struct WindowsBundledAgentdTruth : BundledAgentdTruthCommon {
  std::string full_source_sha;  // commit id
  std::string authenticode_status;
};

// A record that was read but fails its rules; `error` is a ManifestError naming the first rule broken
// ("bundled agentd is not present", ...). It is held, never raised by the planner.
struct InvalidBundledAgentd {
  InstallerError error;
};

// An absent record is std::nullopt where the record is held (DesktopPlatform::bundled_agentd).
using BundledAgentd = std::variant<MacosBundledAgentdTruth, WindowsBundledAgentdTruth, InvalidBundledAgentd>;

// The record held for an untyped `bundled_agentd` value. Structural problems fail with ManifestError
// "invalid manifest JSON: {}"; semantic ones yield InvalidBundledAgentd.
Result<BundledAgentd> read_bundled_agentd(const nlohmann::ordered_json& value);

}  // namespace halcyra::manifest
