/*
 * Makes the write repeatable: a rerun that finds its own content succeeds without writing, and
 * other content is left as it is.
 */
#include "macos/launchd/marker.hpp"

#include <string>

namespace halcyra::macos {

Result<> write_marker_once(const os::fs::PrivateDir& dir, std::string_view leaf, std::string_view content,
                           bool& durable_write_failed) {
  if (TRY(os::fs::private_leaf_exists(dir, leaf))) {
    const std::string existing = TRY(os::fs::private_leaf_read(dir, leaf, os::fs::LeafMode::data));
    if (existing != content) {
      return std::unexpected(
          InstallerError::host_step("service_backup_metadata", std::string(leaf) + " has invalid contents"));
    }
    return {};
  }
  if (auto written = os::fs::private_leaf_write(dir, leaf, content, os::fs::LeafMode::data); !written) {
    // Set for a failed write alone; a failed lookup or read returns with the flag unchanged.
    durable_write_failed = true;
    return std::unexpected(written.error());
  }
  return {};
}

}  // namespace halcyra::macos
