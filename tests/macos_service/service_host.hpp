// A console user's launchd domain for the service tests: a rooted host whose launchctl is a shell
// script keeping one file per label under state/ ("print.{label}" while launchd knows the label,
// "disabled.{label}" while it is disabled) and answering every agentd invocation (the program run
// through the console-user prefix) from "agentd-{verb}.out" / ".status". Every call is appended to
// state/calls.log. The home is a real directory of uid 5501, and the agentd is a real binary that
// the test starts as real processes, so pids, start identities and executable paths are genuine.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/macos/console_command.hpp"
#include "platform/macos/host_clock.hpp"
#include "scripted_host.hpp"

namespace halcyra::testing {

// A clock that only moves when the code under test sleeps; `on_sleep` lets a test change the host
// between attempts.
class SteppedClock : public platform::macos::HostClock {
 public:
  explicit SteppedClock(std::chrono::nanoseconds step = {}) : step_(step) {}
  platform::macos::Clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds span) override;
  std::chrono::nanoseconds elapsed() const { return now_ - start_; }
  std::function<void()> on_sleep;

 private:
  std::chrono::nanoseconds step_;  // when set, each sleep advances by this instead of the span
  platform::macos::Clock::time_point start_ = platform::macos::Clock::now();
  platform::macos::Clock::time_point now_ = start_;
};

class ServiceHost {
 public:
  static constexpr std::uint32_t kUid = 5501;
  static constexpr std::uint32_t kGid = 5020;

  ServiceHost();
  ~ServiceHost();

  const platform::HostLayout& layout() const { return host_.layout(); }
  const transaction::ConsoleUserIdentity& user() const { return user_; }
  const std::string& agentd() const { return agentd_; }
  std::string agentd_sha256() const;
  platform::macos::ConsoleDomain domain(platform::macos::HostClock& clock) {
    return {host_.layout(), user_, transition, clock};
  }
  std::optional<platform::process::TransitionDeadline> transition;

  void set(std::string_view name, std::string_view bytes) { host_.set(name, bytes); }
  std::string get(std::string_view name) const { return host_.get(name); }
  // Lines of calls.log that start with `prefix`.
  std::vector<std::string> calls(std::string_view prefix) const;

  // A real process of the agentd binary (or of `program`); killed and reaped at the end.
  pid_t spawn(const std::string& program = {});
  // launchd runs `pid` under `label` with launchd's `program` path (the agentd by default).
  void run_as(std::string_view label, pid_t pid, const std::string& program = {});
  // The agentd status report for `pid`, with overrides of its members.
  void report(pid_t pid, std::string_view version = "1.4.0", std::optional<std::string> digest = {},
              std::optional<std::string> binary = {});

 private:
  ScriptedHost host_;
  transaction::ConsoleUserIdentity user_;
  std::string agentd_;
  std::vector<pid_t> children_;
};

}  // namespace halcyra::testing
