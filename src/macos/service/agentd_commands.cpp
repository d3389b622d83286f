/*
 * Builds the argument lists of the agentd invocations and runs them through the console-user
 * helpers. Four go through run_expect_success_output(), so an unsuccessful command is an error to
 * their callers. The push setup goes through run_as_console_user() and hands back the whole
 * outcome, exit code included.
 */
#include "macos/service/agentd_commands.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;
constexpr auto kLongTimeout = 60000ms;
constexpr auto kStatusTimeout = 5000ms;
constexpr auto kPushTimeout = 10000ms;

}  // namespace

Result<> agentd_bootstrap(const ConsoleDomain& domain, const std::string& agentd) {
  // The captured output is dropped, so callers learn only whether the command succeeded.
  TRY(run_expect_success_output(domain, "agentd_bootstrap", agentd,
                                {"bootstrap", "--publisher", "integrated-pkg", "--json"}, kLongTimeout));
  return {};
}

Result<std::string> agentd_status(const ConsoleDomain& domain, const std::string& agentd) {
  // run_host_command bounds the command by the time left before the transition deadline as well.
  os::process::CommandOutput out =
      TRY(run_expect_success_output(domain, "agentd_health_identity", agentd, {"status", "--json"}, kStatusTimeout));
  return std::move(out.stdout_bytes);
}

Result<std::string> agentd_legacy_inspect(const ConsoleDomain& domain, const std::string& agentd) {
  os::process::CommandOutput out = TRY(run_expect_success_output(domain, "service_retirement_inspect", agentd,
                                                             {"legacy-runtime", "inspect", "--json"}, kLongTimeout));
  return std::move(out.stdout_bytes);
}

Result<std::string> agentd_legacy_retire(const ConsoleDomain& domain, const std::string& agentd,
                                         const std::string& archive_dir, const std::string& fingerprint) {
  // The directory and the fingerprint are list elements of their own, never joined into one
  // command string.
  os::process::CommandOutput out = TRY(run_expect_success_output(
      domain, "service_retirement_archive", agentd,
      {"legacy-runtime", "retire", "--archive-dir", archive_dir, "--acknowledge", fingerprint,
       "--service-definition-only"},
      kLongTimeout));
  return std::move(out.stdout_bytes);
}

Result<os::process::CommandOutput> agentd_claude_code_push_setup(const ConsoleDomain& domain, const std::string& agentd,
                                                             std::optional<std::uint64_t> generation) {
  // The test is on the optional and not on its value, so a generation of 0 still goes through env.
  if (!generation) return run_as_console_user(domain, "claude_code_push_route", agentd, {"claude-code-push-setup"}, kPushTimeout);
  // env reads the leading NAME=value argument, sets it and runs the rest as the command: a
  // generation of 7 starts agentd with HALCYRA_INSTALL_UNINSTALL_GENERATION=7 in its environment.
  return run_as_console_user(domain, "claude_code_push_route", domain.layout.env,
                             {"HALCYRA_INSTALL_UNINSTALL_GENERATION=" + std::to_string(*generation), agentd,
                              "claude-code-push-setup"},
                             kPushTimeout);
}

}  // namespace halcyra::macos
