// The earlier Desktop while its bundle is replaced. A running app keeps its executable and reads
// its resources from the bundle it started from: left running across the exchange it would run
// from a bundle that is gone, and as a single-instance app it would make the new one leave at
// once. So before the exchange its processes are asked to quit (as launchd asks a job: SIGTERM),
// with a bounded wait, and a rollback that puts the earlier bundle back opens it again.
//
// Only processes of the console user whose executable lies inside the canonical bundle are ever
// signalled, each by its generation (pid and kernel start identity, read again right before the
// signal): another account's copy, or a process that reused a pid, is never touched. A process
// that does not quit, or that is started again faster than it quits, stops the install before
// anything is exchanged: a refusal, never a hang, never a kill. One that a KeepAlive launchd job of
// its user runs is not asked at all (launchd would start it again from the new bundle once its
// throttle interval passed): the install stops before the exchange, naming the job.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"
#include "macos/desktop/desktop_host.hpp"
#include "macos/desktop/desktop_launch.hpp"

namespace halcyra::macos::desktop {

// One running process of the Desktop: its pid and the kernel's start identity of it.
struct RunningDesktop {
  pid_t pid = 0;
  std::string start_identity;
  bool operator==(const RunningDesktop&) const = default;
};

// The console user's processes whose executable lies inside the canonical bundle. A process that
// cannot be identified (gone meanwhile, its path or owner unreadable) is not one of them.
Result<std::vector<RunningDesktop>> running_desktops(const DesktopHost& host);

// Asks every running Desktop process to quit and waits, bounded by 10 s and the transition
// deadline, until none runs. When one ran, "desktop.previous-running" is durable before the first
// request. A Desktop still running at the end, or one run by a launchd job of its user that keeps it
// alive (asked of launchd in the console user's session when the host has it), is HostStep
// "desktop_quit".
Result<> quit_running_desktop(const DesktopHost& host, const os::fs::PrivateDir& backup);

// After a rollback put the earlier bundle back: opens it as its user would ("/usr/bin/open", as
// the console user) when this transaction had asked it to quit and no copy of it runs now. Safe to
// repeat: a Desktop already running is left as it is. A failed open is HostStep "desktop_reopen".
Result<> reopen_previous_desktop(const LaunchHost& host, const os::fs::PrivateDir& backup);

}  // namespace halcyra::macos::desktop
