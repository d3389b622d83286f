/*
 * Expands a zip of the work directory into a bundle and measures it, so that a backup counts as
 * restorable only after it has been restored once. prove_backup_restorable hashes the zip, checks
 * it, extracts it with extract_bundle, applies the tree rules and digests the tree, in that order.
 * bundle_has_tree takes such a tree digest and tells whether a bundle on disk matches it.
 */
#include "macos/desktop/desktop_backup.hpp"

#include <fcntl.h>

#include <chrono>
#include <vector>

#include "os/fs/fs_util.hpp"
#include "os/sys/trace_scope.hpp"
#include "macos/desktop/app_tree_digest.hpp"
#include "macos/desktop/bundle_tree.hpp"
#include "macos/desktop/host_tool.hpp"
#include "macos/desktop/work_files.hpp"

namespace halcyra::macos::desktop {

using namespace std::chrono_literals;

Result<std::string> extract_bundle(const DesktopHost& host, const WorkDir& work, std::string_view zip,
                                   std::string_view folder, std::string_view step) {
  const os::sys::TraceScope trace("extraction");
  const std::string target = work / std::string(folder);
  TRY(make_private_subdir(work.fd(), folder, target));
  TRY(run_tool(step, host.layout.ditto, {"-x", "-k", work / std::string(zip), target}, 60s));
  std::vector<std::string> names;
  TRY(walk_bundle_tree(target, step, [&](const TreeEntry& e) -> Result<> {
    // A relative path without a slash is a direct child of the folder: "Halcyra.app" is collected,
    // "Halcyra.app/Contents" is not.
    if (!e.name.empty() && e.relative.find('/') == std::string_view::npos) names.emplace_back(e.name);
    return {};
  }));
  auto dir = os::fs::open_at(work.fd(), std::string(folder).c_str(), os::fs::kDirOpenFlags);
  if (!dir) return std::unexpected(InstallerError::io(target, dir.error()));
  auto bundle = os::fs::stat_at(dir->get(), kBundleLeaf);
  // The count refuses an archive with a second top-level item beside the bundle, and the lookup
  // refuses a file or link that merely bears the bundle's name.
  if (names.size() != 1 || names[0] != kBundleLeaf || !bundle || !S_ISDIR(bundle->st_mode)) {
    return std::unexpected(InstallerError::host_step(std::string(step), "Desktop archive must contain exactly Halcyra.app"));
  }
  return target + "/" + kBundleLeaf;
}

Result<BackupDigest> prove_backup_restorable(const DesktopHost& host, const WorkDir& work) {
  // Each TRY inside returns from the lambda, not the function, which brings every failure to the
  // one place below that gives it the backup's step.
  auto proven = [&]() -> Result<BackupDigest> {
    const std::string zip = work / "previous.zip";
    auto fd = TRY(open_tool_output(work.fd(), "previous.zip", zip));
    auto sha = os::fs::sha256_fd(fd.get());
    if (!sha) return std::unexpected(InstallerError::io(zip, sha.error()));
    TRY(validate_desktop_archive(zip, ArchiveKind::own_backup));
    const std::string bundle = TRY(extract_bundle(host, work, "previous.zip", "proof", "desktop_backup_archive"));
    TRY(validate_desktop_tree(bundle));
    return BackupDigest{*sha, TRY(desktop_app_tree_digest(bundle))};
  }();
  if (proven) return proven;
  // The check's own words, without the prefix of its step: one step is reported, the backup's.
  const auto* inner = proven.error().as<errors::kinds::HostStep>();
  const std::string why = inner != nullptr ? inner->detail : proven.error().message();
  return std::unexpected(
      InstallerError::host_step("desktop_backup_archive", "the earlier Desktop cannot be restored from its backup: " + why));
}

Result<bool> bundle_has_tree(const DesktopHost& host, const std::string& path, std::string_view app_tree_digest) {
  // Failures of any kind become false, a missing or unreadable bundle included, so a caller cannot
  // tell damage from absence. The digest is taken only of a tree that passed the rules and the
  // owner check.
  if (!validate_desktop_tree(path) || !check_desktop_owner(path, host.console_uid, host.console_gid)) return false;
  auto digest = desktop_app_tree_digest(path);
  if (!digest) return false;
  return *digest == app_tree_digest;
}

}  // namespace halcyra::macos::desktop
