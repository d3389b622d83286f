/*
 * Keeps the generations seen lately, oldest first, and reports a loop when a new one arrives while
 * at least two others are still inside the window.
 */
#include "macos/launchd/generation_window.hpp"

#include <algorithm>

namespace halcyra::macos {

std::optional<std::size_t> GenerationWindow::observe(Clock::time_point now, const ServiceGeneration& generation) {
  std::erase_if(seen_, [&](const Observation& o) { return now - o.instant > kCrashLoopWindow; });
  // The first sighting keeps its instant, so repeated probes of one process do not extend its stay
  // in the window.
  if (!seen_.empty() && seen_.back().pid == generation.pid &&
      seen_.back().start_identity == generation.start_identity) {
    return std::nullopt;
  }
  // Counted before the push: two kept plus this one make three.
  const bool loop = seen_.size() >= 2;
  seen_.push_back({now, generation.start_identity, generation.pid});
  if (loop) return seen_.size();
  return std::nullopt;
}

InstallerError crash_loop_error(std::size_t count, bool restored) {
  const std::string text = "launchd produced " + std::to_string(count) + " unhealthy process generations within " +
                           std::to_string(kCrashLoopWindow.count()) + "s";
  if (restored) {
    return InstallerError::restored_but_unhealthy(
        "exact previous binary and LaunchAgent were restored on the unchanged local data state; " + text);
  }
  return InstallerError::host_step("service_health_crash_loop", text);
}

}  // namespace halcyra::macos
