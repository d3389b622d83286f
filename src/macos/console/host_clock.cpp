/*
 * Supplies one process-wide clock, built on first use, that reads Clock and really blocks the
 * calling thread.
 */
#include "macos/console/host_clock.hpp"

#include <thread>

namespace halcyra::macos {
namespace {

class MonotonicClock final : public HostClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(std::chrono::nanoseconds span) override {
    // A zero or negative span returns at once.
    if (span > span.zero()) std::this_thread::sleep_for(span);
  }
};

}  // namespace

HostClock& HostClock::monotonic() {
  static MonotonicClock clock;
  return clock;
}

}  // namespace halcyra::macos
