// A clock whose sleeps only move it forward: a wait bounded by 12 seconds is walked through in
// the time its commands really take.
#pragma once

#include "macos/console/host_clock.hpp"

namespace halcyra::testing {

class SteppingClock final : public macos::HostClock {
 public:
  macos::Clock::time_point now() override { return macos::Clock::now() + slept_; }
  void sleep_for(std::chrono::nanoseconds span) override {
    if (span > span.zero()) slept_ += span;
    ++sleeps_;
  }
  std::chrono::nanoseconds slept() const { return slept_; }
  int sleeps() const { return sleeps_; }

 private:
  std::chrono::nanoseconds slept_{0};
  int sleeps_ = 0;
};

}  // namespace halcyra::testing
