/*
 * Checks that the bundle on disk is the one the installed-via record describes. The checks on the
 * record come first and need no file access, so a record that cannot match ends the step before
 * the bundle is read. Each mismatch is a "desktop_validate" host step error with its own text.
 */
#include "macos/desktop/desktop_validate.hpp"

#include "plan/paths.hpp"
#include "macos/desktop/app_tree_digest.hpp"
#include "macos/desktop/bundle_identity.hpp"

namespace halcyra::macos::desktop {

Result<> desktop_validate(const DesktopHost& host, std::string_view desktop_path, const plan::InstalledVia& existing) {
  const auto fail = [](const char* m) { return std::unexpected(InstallerError::host_step("desktop_validate", m)); };
  const plan::InstalledEntry* e = plan::find_desktop_entry(existing.entries);
  if (e == nullptr) return fail("installed-via has no Desktop entry");
  if (!plan::same_path_components(e->path, desktop_path)) return fail("installed-via Desktop path is not canonical");
  if (e->digest_kind != "app_tree_v1") return fail("installed-via Desktop digest_kind is not app_tree_v1");
  if (!e->sha256) return fail("installed-via Desktop has no digest");
  const std::string canonical = host.canonical_path();
  TRY(validate_desktop_bundle(host, canonical));
  // The digest is taken only after the bundle's own validation has passed, and it must equal the
  // recorded one in full.
  if (TRY(desktop_app_tree_digest(canonical)) != *e->sha256) {
    return fail("canonical Desktop app-tree digest does not match installed-via");
  }
  return {};
}

}  // namespace halcyra::macos::desktop
