#include "macos/desktop/desktop_quit.hpp"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "os/fs/fs_util.hpp"
#include "os/process/host_command.hpp"
#include "os/sys/process_table.hpp"
#include "macos/console/console_command.hpp"
#include "macos/desktop/desktop_evidence.hpp"
#include "macos/desktop/host_tool.hpp"
#include "macos/desktop/launch_receipt.hpp"
#include "macos/launchd/launchctl_print.hpp"

namespace halcyra::macos::desktop {

namespace ev = evidence;
using namespace std::chrono_literals;

namespace {

constexpr const char* kQuitStep = "desktop_quit";
constexpr auto kQuitWait = 10000ms;
constexpr auto kPoll = 100ms;
// No Desktop for this long before the exchange: one that quit is not being started again by
// something of its user's (a KeepAlive agent restarts it only once it has gone, which a single scan
// between the exit and the restart would take for a Desktop that stays away).
constexpr auto kSettle = 1000ms;

// The generation of `pid` when it is a Desktop process of the console user, else nothing.
std::optional<RunningDesktop> desktop_generation(const DesktopHost& host, const std::string& inside, pid_t pid) {
  // The start identity is read first and again last: a pid that was reused between the reads of
  // its path and owner shows a different start, and is not judged by another process's facts.
  auto start = os::sys::process_start_identity(pid);
  if (!start) return std::nullopt;
  auto path = os::sys::process_path(pid);
  if (!path || !path->starts_with(inside)) return std::nullopt;
  auto owner = os::sys::process_owner(pid);
  if (!owner || owner->real != host.console_uid || owner->effective != host.console_uid) return std::nullopt;
  auto again = os::sys::process_start_identity(pid);
  if (!again || *again != *start) return std::nullopt;
  return RunningDesktop{pid, *start};
}

// Each line of `text`, its trailing blanks removed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    out.push_back(line);
    pos = end + 1;
  }
  return out;
}

// Whether the first "properties = a | b | …" line of a `launchctl print` names "keepalive".
bool printed_keepalive(std::string_view printed) {
  for (std::string_view line : lines_of(printed)) {
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    if (!line.starts_with("properties = ")) continue;
    line.remove_prefix(13);
    for (std::size_t pos = 0; pos <= line.size();) {
      const std::size_t bar = std::min(line.find('|', pos), line.size());
      std::string_view item = line.substr(pos, bar - pos);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (item == "keepalive") return true;
      pos = bar + 1;
    }
    return false;
  }
  return false;
}

// A Desktop that a launchd job of its user keeps alive comes back once it quits: on a Mac after the
// job's throttle interval (10 s unless the job sets another), later than any quiet spell this run
// could wait for, and then from the new bundle behind the install's back, in the way of the launch
// and of any rollback. Such a Desktop is not asked to quit: the install stops before the bundle is
// touched, naming the job. LaunchServices' own jobs ("application.…": an app the user opened) and this
// program's launch jobs never start again what quits.
Result<> refuse_kept_alive(const DesktopHost& host, const std::vector<RunningDesktop>& running) {
  if (!host.console) return {};
  const std::string& launchctl = host.layout.launchctl;
  const auto listed = TRY(run_as_console_user(*host.console, "desktop_quit_list", launchctl, {"list"}, 5000ms));
  if (!listed.succeeded()) {
    return std::unexpected(InstallerError::host_step(kQuitStep, "launchctl list failed: " + tool_text(listed.stderr_bytes)));
  }
  for (const ListedJob& job : parse_list(base::lossy_utf8(listed.stdout_bytes))) {
    if (!job.pid) continue;
    const pid_t pid = *job.pid;
    const std::string& label = job.label;
    const auto desktop = std::find_if(running.begin(), running.end(), [&](const RunningDesktop& d) { return d.pid == pid; });
    if (desktop == running.end() || label.starts_with("application.") || is_install_launch_label(label)) continue;
    const std::string target = "gui/" + std::to_string(host.console_uid) + "/" + label;
    const auto printed = TRY(run_as_console_user(*host.console, "desktop_quit_print", launchctl, {"print", target}, 5000ms));
    // A job gone since the listing keeps nothing alive; any other failure of the print is the run's.
    if (!TRY(classify_print(printed, target))) continue;
    if (printed_keepalive(base::lossy_utf8(printed.stdout_bytes))) {
      return std::unexpected(InstallerError::host_step(
          kQuitStep, "Halcyra Desktop (pid " + std::to_string(pid) + ") is kept running by the launchd job " + label +
                         " of its user; unload that job and run the installer again"));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<RunningDesktop>> running_desktops(const DesktopHost& host) {
  auto pids = os::sys::all_pids();
  if (!pids) {
    return std::unexpected(
        InstallerError::host_step(kQuitStep, "cannot list the host's processes: " + base::os_error_text(pids.error())));
  }
  const std::string inside = host.canonical_path() + "/";
  std::vector<RunningDesktop> out;
  for (const pid_t pid : *pids) {
    if (auto found = desktop_generation(host, inside, pid)) out.push_back(std::move(*found));
  }
  return out;
}

Result<> quit_running_desktop(const DesktopHost& host, const os::fs::PrivateDir& backup) {
  std::vector<RunningDesktop> running = TRY(running_desktops(host));
  if (running.empty()) return {};
  TRY(refuse_kept_alive(host, running));
  // Durable before the first request: whatever happens next, the rollback knows it was running.
  TRY(write_marker(backup, ev::kPreviousRunning, ev::kRunning));
  const auto deadline = TRY(os::process::deadline_within(host.transition, kQuitWait));
  const std::string inside = host.canonical_path() + "/";
  std::vector<RunningDesktop> asked;
  std::optional<os::process::Clock::time_point> quiet_since;
  for (;;) {
    for (const RunningDesktop& d : running) {
      if (std::find(asked.begin(), asked.end(), d) != asked.end()) continue;
      // The generation is confirmed right before the signal: a pid reused since the scan is left alone.
      if (desktop_generation(host, inside, d.pid) != d) continue;
      if (::kill(d.pid, SIGTERM) != 0 && errno != ESRCH) {
        return std::unexpected(InstallerError::host_step(
            kQuitStep, "cannot ask Halcyra Desktop (pid " + std::to_string(d.pid) + ") to quit: " + base::os_error_text(errno)));
      }
      asked.push_back(d);
    }
    const auto now = os::process::Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<os::process::Clock::duration>(kPoll, deadline - now));
    running = TRY(running_desktops(host));
    if (!running.empty()) {
      quiet_since.reset();
      continue;
    }
    const auto seen = os::process::Clock::now();
    if (!quiet_since) quiet_since = seen;
    if (seen - *quiet_since >= kSettle || seen >= deadline) return {};
  }
  if (running.empty()) return {};
  return std::unexpected(InstallerError::host_step(
      kQuitStep, "Halcyra Desktop (pid " + std::to_string(running.front().pid) +
                     ") is still running after it was asked to quit; quit it and run the installer again"));
}

Result<> reopen_previous_desktop(const LaunchHost& h, const os::fs::PrivateDir& backup) {
  if (!TRY(evidence_exists(backup, ev::kPreviousRunning))) return {};
  const std::string canonical = h.desktop.canonical_path();
  if (!os::fs::stat_at(AT_FDCWD, canonical.c_str())) return {};
  if (!TRY(running_desktops(h.desktop)).empty()) return {};
  const std::string& open = h.domain.layout.open;
  auto out = TRY(run_as_console_user(h.domain, "desktop_reopen", open, {canonical}, 10000ms));
  if (!out.succeeded()) return std::unexpected(InstallerError::host_step("desktop_reopen", exited_message(open, out)));
  return {};
}

}  // namespace halcyra::macos::desktop
