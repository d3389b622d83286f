/*
 * Runs a program as the console user in layers, each built on the one before: compose the argument
 * list, run it under a timeout, insist on success, and decode standard output. Callers choose the
 * layer by how much of the result they need, and errors from a lower layer pass up unchanged.
 */
#include "macos/console/console_command.hpp"

#include "macos/console/command_text.hpp"

namespace halcyra::macos {

// Leaves out launchctl itself, which the runner passes separately as the program. The "--" ends
// sudo's own options, so an argument such as "-u" meant for the program is not taken by sudo.
std::vector<std::string> console_user_argv(const ConsoleDomain& domain, const std::string& program,
                                           const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"asuser", std::to_string(domain.user.uid), domain.layout.sudo, "-H", "-u",
                                   domain.user.name, "--", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<os::process::CommandOutput> run_as_console_user(const ConsoleDomain& domain, std::string_view step,
                                                   const std::string& program, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds timeout) {
  // A non-zero exit is not turned into an error at this layer; a caller that cares must test the
  // output or use the stricter functions below.
  return os::process::run_host_command(domain.transition, step, domain.layout.launchctl,
                                   console_user_argv(domain, program, args), timeout);
}

Result<os::process::CommandOutput> run_expect_success_output(const ConsoleDomain& domain, std::string_view step,
                                                         const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         std::chrono::milliseconds timeout) {
  os::process::CommandOutput out = TRY(run_as_console_user(domain, step, program, args, timeout));
  // An exit with status 3 reads "{program} exited Some(3): {stderr}". Standard output is left out
  // of the error.
  if (!out.succeeded()) {
    return std::unexpected(InstallerError::host_step(
        std::string(step),
        program + " exited " + exit_code_text(out.exit_code()) + ": " + lossy_trimmed(out.stderr_bytes)));
  }
  return out;
}

Result<std::string> run_expect_success(const ConsoleDomain& domain, std::string_view step, const std::string& program,
                                       const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  const os::process::CommandOutput out = TRY(run_expect_success_output(domain, step, program, args, timeout));
  // Trimming turns "42\n" into "42", and output of nothing but white space into an empty string.
  return lossy_trimmed(out.stdout_bytes);
}

}  // namespace halcyra::macos
