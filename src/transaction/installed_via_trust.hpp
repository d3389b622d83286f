// The executor's side of the installed-via record: reading the record a previous install left,
// trusting an agentd or a Desktop the plan does not replace only when the record and the bytes on
// disk agree, and preparing the record and pointer that an install commits.
#pragma once

#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "plan/installed_via.hpp"
#include "plan/plan.hpp"
#include "transaction/install_platform.hpp"

namespace halcyra::transaction {

// Which caller reads the record: the texts of a newer schema differ.
enum class RecordReader : std::uint8_t { Trust, Repair };

// managed_read, UTF-8, parse, and a newer schema refused ("cannot trust an install written by a
// newer installed-via schema", or "cannot repair ..." for repair).
Result<plan::InstalledVia> read_installed_via(InstallPlatform& platform, std::string_view path,
                                              RecordReader reader = RecordReader::Trust);

// The recorded agentd must be the plan's agentd path with a recorded SHA-256 that the bytes on disk
// still have. For an install the record must also agree with the plan's signed SHA-256. Returns the
// recorded SHA-256.
Result<std::string> trust_installed_agentd(InstallPlatform& platform, const plan::Plan& plan,
                                           const plan::InstalledVia& existing, bool install);

// The installed Desktop came from the same signed archive the plan names.
Result<> check_desktop_source(const plan::Plan& plan, const plan::InstalledVia& existing);
// The recorded Desktop identity is the one measured now.
Result<> check_desktop_identity(const plan::InstalledVia& existing, const DesktopInstallIdentity& measured);

// The plan's commit record with the measured Desktop identity copied into its Desktop entry.
Result<> commit_desktop_identity(plan::Plan& plan, const DesktopInstallIdentity& measured);

// The serialized record and pointer that the record step writes.
struct CommitFiles {
  std::string installed_via;
  std::string pointer;
};
Result<CommitFiles> commit_files(const plan::Plan& plan);

}  // namespace halcyra::transaction
