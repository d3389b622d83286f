// The release manifest ("halcyra.json"): what a release offers for each target, read strictly from
// text. The record owns all its text and is immutable once read; the planner and the transaction
// share it read-only.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"
#include "manifest/bundled_agentd.hpp"
#include "manifest/json_reader.hpp"

namespace halcyra::manifest {

// JSON objects used as maps; std::string orders its keys by unsigned byte value.
template <class T>
using TextMap = std::map<std::string, T, std::less<>>;

struct Artifact {
  std::string url;
  std::optional<std::string> sha256;
  std::optional<std::string> sig_url;
};

struct TargetArtifacts {
  std::optional<Artifact> agentd;
};

struct DesktopPlatform {
  std::string url;
  std::optional<std::string> sha256;
  std::optional<std::string> sig_url;
  std::optional<std::string> kind;
  std::optional<std::string> app_version;
  std::optional<std::string> default_kind;
  std::optional<BundledAgentd> bundled_agentd;
  // Nested entries of the same shape, by package kind.
  TextMap<DesktopPlatform> packages;
};

struct DesktopChannel {
  std::optional<std::string> version;
  std::optional<std::string> min_agent_version;
  bool standalone = false;
  bool bundles_agentd = false;
  std::optional<std::string> artifact_truth_schema;
  TextMap<DesktopPlatform> platforms;
};

// The channel is read from "desktop" or from its earlier name "bastion".
struct DesktopDownloads {
  std::optional<DesktopChannel> desktop;
};

struct InstallerCore {
  std::string url;
  std::string sha256;
  std::optional<std::string> sig_url;
  std::string entrypoint = "halcyra-installer-core";
};

struct IntegratedPlatform {
  std::string bootstrap_url;
  std::optional<std::string> bootstrap_sha256;
  std::optional<std::string> bootstrap_sig_url;
  std::string desktop_target;
  std::string agentd_target;
  std::optional<std::string> desktop_kind;
  std::optional<std::string> service_scope;
};

struct IntegratedChannel {
  std::optional<std::string> version;
  std::optional<std::string> min_agent_version;
  std::optional<std::string> mode;
  std::vector<std::string> installs;
  bool downloads_agentd = false;
  bool bundles_agentd = false;
  InstallerCore installer_core;
  TextMap<IntegratedPlatform> platforms;
};

// The channel is read from "desktop" or from its earlier name "bastion".
struct IntegratedInstallers {
  std::optional<IntegratedChannel> desktop;
};

struct Manifest {
  std::optional<std::string> latest_version;
  TextMap<TargetArtifacts> download_urls;
  std::optional<DesktopDownloads> desktop_downloads;
  std::optional<IntegratedInstallers> integrated_installers;
  // The inline signature text, unchecked here.
  std::optional<std::string> signature;
};

// Reads the whole manifest text. Any problem is ManifestError "invalid manifest JSON: {}" naming the
// member and where it is: syntax (with line and column), trailing text, nesting deeper than 128, a
// listed member given twice, a listed member of the wrong type or a required member missing.
// Unlisted members are ignored. Never throws.
Result<Manifest> parse_manifest(std::string_view text);

// The same text read as an untyped value under the same syntax rules (trailing text, depth), with a
// repeated top-level "signature" member refused. Error: the reader's description (no prefix).
json::Read<nlohmann::ordered_json> read_json_value(std::string_view text);

// Convenience accessors for the channels that may be absent at several levels.
const DesktopChannel* desktop_channel(const Manifest& manifest);
const IntegratedChannel* integrated_channel(const Manifest& manifest);

}  // namespace halcyra::manifest
