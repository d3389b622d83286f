/*
 * Answers whether one label is disabled, but only after the whole output has proved well formed.
 * The first block must be the list of disabled services, each of its entries is checked whichever
 * label it names, and what follows must be complete further blocks. Cut-off or unfamiliar output
 * is therefore an error and is not mistaken for a label that is absent.
 */
#include "macos/launchd/print_disabled.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "macos/console/command_text.hpp"

namespace halcyra::macos {
namespace {

InstallerError fail(std::string_view detail) {
  return InstallerError::host_step("service_enabled_probe", "launchctl print-disabled " + std::string(detail));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "{name} = {" for another top-level block. A second list of disabled services is not another
// block: which of two lists would hold is a guess.
bool following_block_header(std::string_view line) {
  if (!ends_with(line, " = {")) return false;
  const std::string_view name = line.substr(0, line.size() - 4);
  if (name.empty() || name == "disabled services") return false;
  // Quotes, braces or an arrow in the name mark a stray entry and not a block title.
  return name.find_first_of("\"{}") == std::string_view::npos && name.find(" => ") == std::string_view::npos;
}

// The boolean forms answer "is it disabled", so "true" means disabled and "false" enabled.
std::optional<ServiceEnablement> state_of(std::string_view state) {
  if (state == "disabled" || state == "true") return ServiceEnablement::disabled;
  if (state == "enabled" || state == "false") return ServiceEnablement::enabled;
  return std::nullopt;
}

// Skips the balanced block whose header is lines[i]; returns the index after its closing brace.
Result<std::size_t> skip_block(const std::vector<std::string_view>& lines, std::size_t i) {
  // Starts at 1 for the header's own brace. A nested "x = {" raises it to 2, the first "}" lowers
  // it to 1 and the second ends the block.
  std::size_t depth = 1;
  for (++i; i < lines.size(); ++i) {
    if (lines[i] == "}") {
      if (--depth == 0) return i + 1;
    } else if (ends_with(lines[i], "{")) {
      ++depth;
    }
  }
  return std::unexpected(fail("output is not terminated"));
}

}  // namespace

Result<ServiceEnablement> parse_print_disabled(std::string_view bytes, std::string_view label) {
  const std::string text = base::lossy_utf8(bytes);
  std::vector<std::string_view> lines;
  for (const std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty() || lines[0] != "disabled services = {") return std::unexpected(fail("output has no canonical header"));

  // Compared with its quotes, so the match is on the whole label and not on part of a longer one.
  const std::string ours = "\"" + std::string(label) + "\"";
  std::optional<ServiceEnablement> answer;
  std::size_t i = 1;
  for (;; ++i) {
    if (i == lines.size()) return std::unexpected(fail("output is not terminated"));
    const std::string_view line = lines[i];
    if (line == "}") break;
    const std::size_t sep = line.find(" => ");
    if (sep == std::string_view::npos) return std::unexpected(fail("output contains a malformed entry"));
    const std::string_view quoted_label = line.substr(0, sep);
    // The size test rejects a lone quote, which would otherwise pass as both the first and the
    // last character.
    if (quoted_label.size() < 2 || quoted_label.front() != '"' || quoted_label.back() != '"') {
      return std::unexpected(fail("entry has a malformed label"));
    }
    const auto state = state_of(line.substr(sep + 4));
    if (!state) return std::unexpected(fail("entry has an unknown state"));
    if (quoted_label != ours) continue;
    // A second entry is refused even when it repeats the same state.
    if (answer) return std::unexpected(InstallerError::host_step(
                    "service_enabled_probe", "launchctl print-disabled returned a duplicate service entry"));
    answer = *state;
  }
  // Steps past the list's closing brace; after that skip_block supplies each next index.
  for (++i; i < lines.size();) {
    if (!following_block_header(lines[i])) return std::unexpected(fail("output has trailing data"));
    i = TRY(skip_block(lines, i));
  }
  // A label that is not listed has no override and counts as enabled.
  return answer.value_or(ServiceEnablement::enabled);
}

}  // namespace halcyra::macos
