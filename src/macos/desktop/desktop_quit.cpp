#include "macos/desktop/desktop_quit.hpp"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/os_error.hpp"
#include "os/fs/fs_util.hpp"
#include "os/process/host_command.hpp"
#include "os/sys/process_table.hpp"
#include "macos/console/console_command.hpp"
#include "macos/desktop/desktop_evidence.hpp"
#include "macos/desktop/host_tool.hpp"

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
