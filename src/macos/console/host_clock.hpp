// The time source of the waits that span seconds (the bootout convergence wait, the purge of a
// launch job, the crash-loop window). The product uses the monotonic clock and really sleeps; a
// test passes a clock that advances on each sleep, so a 12-second bound is proven without waiting
// 12 seconds.
#pragma once

#include <chrono>

#include "os/process/bounded_command.hpp"

namespace halcyra::macos {

using os::process::Clock;

class HostClock {
 public:
  virtual ~HostClock() = default;
  virtual Clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds span) = 0;

  // The monotonic clock of the host process.
  static HostClock& monotonic();
};

}  // namespace halcyra::macos
