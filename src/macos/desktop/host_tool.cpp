/*
 * Runs external tools and turns each way they can go wrong into an error of the step named by the
 * label. Both runners end in the same check of the exit status, so a caller that gets output back
 * knows the tool succeeded. They differ in what limits the run: a timeout alone, or the host's
 * transition as well.
 */
#include "macos/desktop/host_tool.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "os/process/host_command.hpp"

namespace halcyra::macos::desktop {

namespace {

// A negative duration becomes 0, since casting it to unsigned would report an enormous timeout.
std::uint64_t millis(std::chrono::milliseconds d) {
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
}

Result<os::process::CommandOutput> require_success(std::string_view label, const std::string& program,
                                               os::process::CommandOutput output, bool raw_stderr) {
  if (output.succeeded()) return output;
  // The raw form drops the program name and exit code, so a silent tool leaves an empty message.
  std::string detail = raw_stderr ? tool_text(output.stderr_bytes) : exited_message(program, output);
  return std::unexpected(InstallerError::host_step(std::string(label), std::move(detail)));
}

}  // namespace

std::string tool_text(std::string_view bytes) {
  return std::string(base::trim_unicode_space(base::lossy_utf8(bytes)));
}

std::string exited_message(std::string_view program, const os::process::CommandOutput& output) {
  const auto code = output.exit_code();
  std::string text(program);
  text += " exited ";
  // For example, "/usr/bin/ditto" ending with code 2 and " bad\n" on standard error gives
  // "/usr/bin/ditto exited Some(2): bad".
  text += code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
  text += ": ";
  text += tool_text(output.stderr_bytes);
  return text;
}

Result<os::process::CommandOutput> run_tool(std::string_view label, const std::string& program,
                                        const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout, bool raw_stderr_on_failure) {
  auto ran = os::process::run_with_timeout(label, program, args, std::nullopt, timeout);
  // The limit goes along in milliseconds so that the error can state it.
  if (!ran) return std::unexpected(os::process::to_host_step_error(ran.error(), millis(timeout)));
  return require_success(label, program, std::move(*ran), raw_stderr_on_failure);
}

Result<os::process::CommandOutput> run_assessment(const DesktopHost& host, std::string_view label,
                                              const std::string& program,
                                              const std::vector<std::string>& args) {
  auto ran = TRY(os::process::run_host_command(host.transition, label, program, args,
                                           std::chrono::seconds(60)));
  return require_success(label, program, std::move(ran), false);
}

}  // namespace halcyra::macos::desktop
