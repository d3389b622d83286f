// Commands run as the console user inside that user's launchd domain. The installer is root; every
// launchctl verb and every agentd invocation goes through
//   launchctl asuser {uid} sudo -H -u {name} -- {program} {args...}
// so that it acts on the user's per-user domain with the user's own identity and home, bounded by
// its own timeout and the package run's transition deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"
#include "os/host_layout.hpp"
#include "macos/console/host_clock.hpp"
#include "os/process/host_command.hpp"
#include "transaction/package_run.hpp"

namespace halcyra::macos {

// What every console-user command needs. The members are references: the transition deadline is
// the platform's own field, so a re-arm is seen by the next command.
struct ConsoleDomain {
  const os::HostLayout& layout;
  const transaction::ConsoleUserIdentity& user;
  const std::optional<os::process::TransitionDeadline>& transition;
  HostClock& clock = HostClock::monotonic();
};

// "asuser", {uid}, {sudo}, "-H", "-u", {name}, "--", {program}, {args...}
std::vector<std::string> console_user_argv(const ConsoleDomain& domain, const std::string& program,
                                           const std::vector<std::string>& args);

// Runs the launchctl of the layout with the console-user argument list through run_host_command.
Result<os::process::CommandOutput> run_as_console_user(const ConsoleDomain& domain, std::string_view step,
                                                   const std::string& program, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds timeout);

// The same, requiring a zero wait status: otherwise HostStep (step, "{program} exited {code}:
// {stderr}") with code "Some(n)" or "None" and stderr decoded (ill-formed UTF-8 replaced) and
// trimmed. The success value is the whole output.
Result<os::process::CommandOutput> run_expect_success_output(const ConsoleDomain& domain, std::string_view step,
                                                         const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         std::chrono::milliseconds timeout);

// run_expect_success_output, yielding standard output decoded the same way and trimmed.
Result<std::string> run_expect_success(const ConsoleDomain& domain, std::string_view step, const std::string& program,
                                       const std::vector<std::string>& args, std::chrono::milliseconds timeout);

}  // namespace halcyra::macos
