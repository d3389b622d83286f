// launchctl verbs on the console user's per-user domain, each with its fixed step label and
// timeout, run as the console user (console_command.hpp). The probes never change launchd state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"
#include "macos/console/console_command.hpp"
#include "macos/launchd/print_disabled.hpp"
#include "macos/launchd/service_generation.hpp"

namespace halcyra::macos {

inline constexpr std::string_view kAgentLabel = "ai.halcyra.agentd";
inline constexpr std::string_view kBootoutIntentLeaf = "launch-agent.bootout-intent";

// "gui/{uid}/{label}" and "gui/{uid}".
std::string service_target(const ConsoleDomain& domain, std::string_view label);
std::string domain_target(const ConsoleDomain& domain);

// The running generation of `label`, or none when launchd does not know it or it is not running
// ("service_probe", 2 s). A running pid whose start identity cannot be read fails with HostStep
// ("service_generation", "launchd pid has no readable kernel start identity").
Result<std::optional<ServiceGeneration>> service_probe(const ConsoleDomain& domain, std::string_view label);

// Whether launchd knows `label` ("service_probe", 2 s); the output is not read.
Result<bool> service_registered(const ConsoleDomain& domain, std::string_view label);

// Whether ai.halcyra.agentd is disabled in the domain ("service_enabled_probe", 2 s).
Result<ServiceEnablement> service_enabled_probe(const ConsoleDomain& domain);

// Boots ai.halcyra.agentd out and waits until launchd has forgotten it and the process generation
// that ran before has ended itself. The intent marker goes into `backup` first; a failed marker
// write sets `durable_write_failed`. Steps "service_bootout" (5 s) and "service_bootout_wait":
// at most 120 polls 100 ms apart without a transition deadline; with one, until the earlier of it
// and 12 s after the bootout command, then HostStepTimeout carrying the transition budget.
Result<> service_bootout(const ConsoleDomain& domain, const os::fs::PrivateDir& backup, bool& durable_write_failed);

// enable / disable / bootstrap {plist} / kickstart (without -k) of ai.halcyra.agentd, 5 s each.
Result<> service_enable(const ConsoleDomain& domain);
Result<> service_disable(const ConsoleDomain& domain, std::string_view step);
Result<> service_bootstrap(const ConsoleDomain& domain, const std::string& plist_path);
Result<> service_kickstart(const ConsoleDomain& domain);

// kickstart -k of `label`: launchd kills the running process and starts the job again (5 s).
Result<> service_restart(const ConsoleDomain& domain, std::string_view label, std::string_view step);
// Boots `label` out ("install_launch_purge_bootout", 5 s, any status) and, unless that succeeded,
// polls print ("install_launch_purge_probe", 2 s) until launchd forgets it, for at most 3 s (or
// until the transition deadline): then HostStep ("install_launch_purge", "stale install-launch
// job {label} survived bootout: {bootout stderr}").
Result<> install_launch_purge(const ConsoleDomain& domain, std::string_view label);

}  // namespace halcyra::macos
