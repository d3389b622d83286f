// The Desktop launch after an install: one launchd job of this transaction starts the installed
// executable for the console user, and the launched process is bound by its generation (pid plus
// kernel start identity) to the exact installed executable before it is reported. A rollback or a
// recovery run stops exactly that generation and removes the job, never a process that merely
// reuses its pid.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/managed_root.hpp"
#include "os/fs/private_leaf.hpp"
#include "macos/console/console_command.hpp"
#include "macos/desktop/desktop_host.hpp"
#include "macos/desktop/launch_receipt.hpp"
#include "transaction/install_platform.hpp"

namespace halcyra::macos::desktop {

using transaction::DesktopGenerationProbe;
using transaction::DesktopInstallIdentity;
using transaction::DesktopLaunchReceipt;
using transaction::LaunchRecoveryOutcome;

// Everything a launch operation touches: the Desktop host, the console user's launchd domain and
// the opened home of that user.
struct LaunchHost {
  const DesktopHost& desktop;
  const ConsoleDomain& domain;
  const os::fs::ManagedRoot& home;
};

// The job's property list, exactly: XML declaration, DOCTYPE, Label, ProgramArguments [E],
// RunAtLoad true, KeepAlive false; L and E escaped for XML (E decoded as UTF-8 first).
std::string install_launch_plist(std::string_view label, std::string_view executable);

// Whether an `lsof -Fn` listing names `path`: name lines ("n...") are compared as paths after
// decoding the "\xNN" escapes with which Apple's lsof prints bytes outside printable ASCII.
bool lsof_lists_path(std::string_view lsof_output, std::string_view path);
// "\xNN" (two hex digits, either case) decoded to the byte; anything else kept as it is.
std::string decode_lsof_escapes(std::string_view text);

Result<DesktopLaunchReceipt> desktop_launch(const LaunchHost& host, const DesktopInstallIdentity& identity,
                                            const os::fs::PrivateDir& backup, std::string_view generation);
Result<LaunchRecoveryOutcome> desktop_launch_recovery_probe(const LaunchHost& host,
                                                            const DesktopInstallIdentity& identity,
                                                            const os::fs::PrivateDir& backup,
                                                            std::string_view generation);
DesktopGenerationProbe desktop_launch_generation_check(const LaunchHost& host, const DesktopInstallIdentity& identity,
                                                       const DesktopLaunchReceipt& receipt);
Result<> desktop_launch_rollback(const LaunchHost& host, const std::optional<DesktopLaunchReceipt>& receipt,
                                 const os::fs::PrivateDir& backup, std::string_view generation);

// Boots out every install-launch job launchd lists for the console user and removes every
// install-launch property list from ".halcyra/install-launch" and "Library/LaunchAgents".
Result<> purge_install_launch_jobs(const LaunchHost& host);

DesktopGenerationProbe probe_desktop_generation(const LaunchHost& host, std::int32_t pid, std::string_view executable,
                                                std::string_view bundle_identifier, std::string_view generation);

}  // namespace halcyra::macos::desktop
