/*
 * Interprets launchctl's text without running anything. classify_print settles whether a label is
 * registered, and for a registered one parse_print extracts the running process. Those two turn
 * output they cannot interpret into errors, whereas parse_list skips lines that do not have its
 * three columns.
 */
#include "macos/launchd/launchctl_print.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/utf8.hpp"
#include "macos/console/command_text.hpp"

namespace halcyra::macos {
namespace {

InstallerError probe_error(std::string detail) { return InstallerError::host_step("service_probe", std::move(detail)); }
InstallerError identity_error(std::string detail) {
  return InstallerError::host_step("service_health_identity", std::move(detail));
}

struct Target {
  std::string_view uid;
  std::string_view label;
};
// Splits at the first slash after the prefix: "gui/501/a.b" gives uid "501" and label "a.b".
std::optional<Target> split_target(std::string_view target) {
  if (target.substr(0, 4) != "gui/") return std::nullopt;
  const std::string_view rest = target.substr(4);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return Target{rest.substr(0, slash), rest.substr(slash + 1)};
}

}  // namespace

Result<bool> classify_print(const os::process::CommandOutput& out, std::string_view target) {
  if (out.succeeded()) return true;
  const auto parts = split_target(target);
  if (!parts) return std::unexpected(probe_error("service target is not canonical"));
  const std::string stderr_text = lossy_trimmed(out.stderr_bytes);
  const std::string not_found = "Bad request.\nCould not find service \"" + std::string(parts->label) +
                                "\" in domain for user gui: " + std::string(parts->uid);
  // Both the code and the exact text are required. Taking any failure as "not registered" would
  // let a wait for the service to disappear end on an unrelated error.
  if (out.exit_code() == 113 && stderr_text == not_found) return false;
  return std::unexpected(probe_error("launchctl print failed with exit code " + exit_code_text(out.exit_code()) +
                                     ": " + stderr_text));
}

Result<std::optional<PrintedProcess>> parse_print(std::string_view bytes) {
  const std::string text = base::lossy_utf8(bytes);
  std::optional<std::string_view> state, pid, program;
  for (const std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    // The first separator splits the line, so a value may itself contain " = ": "program = /a = b"
    // gives the value "/a = b".
    const std::size_t sep = line.find(" = ");
    if (sep == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, sep);
    const std::string_view value = line.substr(sep + 3);
    if (key == "state" && !state) state = value;
    else if (key == "pid" && !pid) pid = value;
    else if (key == "program" && !program) program = value;
  }
  // Decided before the pid and program are checked, so a stopped job that lacks them is none and
  // not an error.
  if (!state || *state != "running") return std::optional<PrintedProcess>{};

  std::uint32_t number = 0;
  if (pid) {
    auto parsed = parse_u32(*pid);
    // A pid is a signed 32-bit value: anything above its range cannot name a process.
    if (parsed && *parsed > static_cast<std::uint32_t>(INT32_MAX)) {
      // 2147483648 still fits the unsigned parse, but the cast to a signed pid below would make it
      // negative.
      parsed = std::unexpected(IntegerFault::TooLarge);
    }
    if (!parsed) return std::unexpected(identity_error("invalid launchd pid: " + std::string(describe(parsed.error()))));
    number = *parsed;
  }
  // Covers a missing pid line as well as "pid = 0", since number starts at 0.
  if (number == 0) return std::unexpected(identity_error("launchctl running service has no positive pid"));
  if (!program) return std::unexpected(identity_error("launchctl running service has no canonical program path"));
  return std::optional<PrintedProcess>{PrintedProcess{std::string(*program), static_cast<std::int32_t>(number)}};
}

std::vector<ListedJob> parse_list(std::string_view text) {
  std::vector<ListedJob> out;
  for (std::size_t pos = 0; pos < text.size();) {
    // The last line may lack a newline: find then gives npos, min turns that into the text's end,
    // and pos moves past it to stop the loop.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    const std::size_t first = line.find('\t');
    const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos || second + 1 >= line.size()) continue;
    ListedJob job{std::string(line.substr(second + 1)), std::nullopt};
    const std::string_view pid_text = line.substr(0, first);
    pid_t pid = 0;
    const auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // The whole column must be one positive number. "-" does not parse and "12x" stops early, so
    // either job is still listed but without a pid.
    if (parsed.ec == std::errc{} && parsed.ptr == pid_text.data() + pid_text.size() && pid > 0) job.pid = pid;
    out.push_back(std::move(job));
  }
  return out;
}

}  // namespace halcyra::macos
