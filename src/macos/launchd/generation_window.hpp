// The crash-loop detector: a sliding 15-second window of the distinct process generations seen
// for a service. Three distinct generations within the window mean launchd keeps restarting a
// process that keeps dying; the same generation seen again never counts twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "errors/installer_error.hpp"
#include "macos/console/host_clock.hpp"
#include "macos/launchd/service_generation.hpp"

namespace halcyra::macos {

inline constexpr std::chrono::seconds kCrashLoopWindow{15};

class GenerationWindow {
 public:
  // Feeds one observation. Returns the number of generations in the window when it reports a
  // crash loop (at least three), none otherwise.
  std::optional<std::size_t> observe(Clock::time_point now, const ServiceGeneration& generation);

 private:
  struct Observation {
    Clock::time_point instant;
    std::string start_identity;
    std::int32_t pid = 0;
  };
  std::vector<Observation> seen_;  // oldest first
};

// The error of a reported loop: HostStep ("service_health_crash_loop", "launchd produced {count}
// unhealthy process generations within 15s"), or, once the previous binary and LaunchAgent have
// been restored, RestoredButUnhealthy with that text behind the restoration note.
InstallerError crash_loop_error(std::size_t count, bool restored);

}  // namespace halcyra::macos
