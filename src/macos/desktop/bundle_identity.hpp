// Whether a Desktop bundle may be trusted and what exactly it is: the ownership rule, the
// signature, Gatekeeper and notarization verdicts of macOS, and the `DesktopInstallIdentity`
// (executable, bundle identifier, signing team, app-tree digest) that binds the journal, the
// rollback and the launch to one exact bundle.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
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
// an identity is never taken from a bundle that has not just passed every check.
Result<DesktopInstallIdentity> compute_desktop_identity(const DesktopHost& host, const std::string& root);

}  // namespace halcyra::macos::desktop
