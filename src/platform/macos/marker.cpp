/*
 * Writes a marker leaf at most once: equal existing content counts as success, different content
 * is an error, and only an absent leaf is written.
 */
#include "platform/macos/marker.hpp"

#include <string>

namespace halcyra::platform::macos {

Result<> write_marker_once(const fs::PrivateDir& dir, std::string_view leaf, std::string_view content,
                           bool& durable_write_failed) {
  if (TRY(fs::private_leaf_exists(dir, leaf))) {
    const std::string existing = TRY(fs::private_leaf_read(dir, leaf, fs::LeafMode::data));
    if (existing != content) {
      return std::unexpected(
          InstallerError::host_step("service_backup_metadata", std::string(leaf) + " has invalid contents"));
    }
    return {};
  }
  if (auto written = fs::private_leaf_write(dir, leaf, content, fs::LeafMode::data); !written) {
    // Set only when the write itself fails, which sets it apart from a failed lookup, read or
    // comparison.
    durable_write_failed = true;
    return std::unexpected(written.error());
  }
  return {};
}

}  // namespace halcyra::platform::macos
