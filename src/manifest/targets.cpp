/*
 * Settles which target to install for and which Desktop entry serves it. An entry is found by
 * exact triple, replaced by its default package if it has packages, then tested against its truth
 * record.
 */
#include "manifest/targets.hpp"

#include "base/text.hpp"

namespace halcyra::manifest {

std::string_view host_triple() {
  for (const auto& t : kTargetTriples)
    if (t.os == kHostOs && t.arch == kHostArch) return t.triple;
  return {};
}

std::string installer_target(std::optional<std::string_view> target_override) {
  // An override is taken as written; an unknown triple simply finds no platform later.
  return std::string(target_override ? *target_override : host_triple());
}

const DesktopPlatform* select_desktop_platform(const DesktopChannel* channel, std::string_view target) {
  if (!channel) return nullptr;
  auto found = channel->platforms.find(target);
  if (found == channel->platforms.end()) return nullptr;
  const DesktopPlatform* entry = &found->second;
  // A platform offering several packages is judged by the one it names as its default.
  if (!entry->packages.empty()) {
    if (!entry->default_kind) return nullptr;
    auto package = entry->packages.find(*entry->default_kind);
    if (package == entry->packages.end()) return nullptr;
    entry = &package->second;
  }
  // Without a record, the entry is usable only if the channel does not claim to bundle agentd.
  if (!entry->bundled_agentd) return channel->bundles_agentd ? nullptr : entry;

  const BundledAgentdTruthCommon* truth = nullptr;
  if (const auto* mac = std::get_if<MacosBundledAgentdTruth>(&*entry->bundled_agentd)) {
    if (!target.ends_with("-apple-darwin")) return nullptr;
    truth = mac;
  } else if (const auto* win = std::get_if<WindowsBundledAgentdTruth>(&*entry->bundled_agentd)) {
    if (target.find("-windows-") == std::string_view::npos) return nullptr;
    truth = win;
  } else {
    return nullptr;  // invalid record
  }
  // The record must name this very target and carry the entry's own digest, so an entry without
  // sha256 is refused.
  if (truth->target != target || !entry->sha256 || !base::equals_ignore_ascii_case(*entry->sha256, truth->artifact_sha256))
    return nullptr;
  return entry;
}

}  // namespace halcyra::manifest
