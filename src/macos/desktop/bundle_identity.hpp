// Whether a Desktop bundle may be trusted and what exactly it is: the ownership rule, the
// signature, Gatekeeper and notarization verdicts of macOS, and the `DesktopInstallIdentity`
// (executable, bundle identifier, signing team, app-tree digest) that binds the journal, the
// rollback and the launch to one exact bundle.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "macos/desktop/bundle_seal.hpp"
#include "macos/desktop/desktop_host.hpp"
#include "transaction/journal/journal_records.hpp"

namespace halcyra::macos::desktop {

using transaction::DesktopInstallIdentity;

// Tree check, then codesign --verify, spctl --assess -v (which must accept the bundle from the source
// "Notarized Developer ID", else HostStep "desktop_notarization") and, where macOS ships it,
// syspolicy_check distribution, stopping at the first failure.
Result<> assess_desktop_signature(const DesktopHost& host, const std::string& root);

inline constexpr std::string_view kNotarizedSource = "Notarized Developer ID";
// The source of a verbose Gatekeeper assessment that accepted its path ("{path}: accepted" and one
// "source=..." line, as spctl writes them to standard error); none when it did not accept, or when
// the source is missing or repeated.
std::optional<std::string> gatekeeper_source(std::string_view spctl_stderr);

// Tree check, every entry owned by the console user, then assess_desktop_signature.
Result<> validate_desktop_bundle(const DesktopHost& host, const std::string& root);

// The one team that codesign -d reports in its standard error, or none when there is no single
// real value. "TeamIdentifier=not set" (ad-hoc and platform signatures) counts as no value: taken
// literally it would make "not set" the bundle's team.
std::optional<std::string> unique_team_identifier(std::string_view codesign_stderr);

// validate_desktop_bundle first, stopping at its failure, then the identity. Callers rely on this:
// an identity is never given for a bundle that has not passed every check, and it holds for the
// bundle as it is now. Either the checks run now, or the bundle at `root` is shown, by one walk, to
// be exactly as it was when an identity remembered for it was proven (remember_desktop_identity):
// the same objects, none changed since (bundle_seal.hpp). The signature verdicts are the tools'
// readings of those same bytes.
Result<DesktopInstallIdentity> compute_desktop_identity(const DesktopHost& host, const std::string& root);

// A bundle `identity` was proven for in full, and how `seal` saw it right after the proof, before
// anyone but root could reach it.
struct ProvenBundle {
  DesktopInstallIdentity identity;
  BundleSeal seal;
};

// The bundle `proven` describes, now at `root` (renamed into place since): when it is still exactly
// that tree (same_bundle_tree) and its seal was settled, compute_desktop_identity of `root` gives
// `proven.identity` back for as long as the bundle there is that same tree, for the same console
// user. This process remembers one such bundle; any other call forgets it. Returns whether it was
// remembered: a bundle changed since its proof, or sealed too soon after a change, is not, and its
// identity is then taken in full again.
Result<bool> remember_desktop_identity(const DesktopHost& host, const std::string& root, const ProvenBundle& proven);

}  // namespace halcyra::macos::desktop
