// The console user's launchd domain for the service tests, on the simulated Mac (testhost/): its
// launchd supervisor runs real jobs as alice (uid 5501), its launchctl, sudo and codesign are the
// host's stand-ins, and the agentd at ~/.local/bin/halcyra-agentd is the host's agentd, sealed with
// version 1.4.0, whose `serve` records its real pid, executable and digest for `status`. A test
// shapes the host as a user or a failing tool would: jobs it loads and starts as root, the host's
// scenario settings, files in the home. What the code under test did is read back from the host:
// launchd's jobs and disabled database, and the calls it made as the console user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "macos/console/console_command.hpp"
#include "macos/console/host_clock.hpp"
#include "support/simulated_host.hpp"

namespace halcyra::testing {

// A clock that only moves when the code under test sleeps; `on_sleep` lets a test change the host
// between attempts.
class SteppedClock : public macos::HostClock {
 public:
  explicit SteppedClock(std::chrono::nanoseconds step = {}) : step_(step) {}
  macos::Clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds span) override;
  std::chrono::nanoseconds elapsed() const { return now_ - start_; }
  std::function<void()> on_sleep;

 private:
  std::chrono::nanoseconds step_;  // when set, each sleep advances by this instead of the span
  macos::Clock::time_point start_ = macos::Clock::now();
  macos::Clock::time_point now_ = start_;
};

class ServiceHost {
 public:
  static constexpr std::uint32_t kUid = 5501;
  static constexpr std::uint32_t kGid = 5020;

  // `with_agentd`: false leaves ~/.local/bin empty, for tests that place their own files there.
  explicit ServiceHost(bool with_agentd = true);

  SimulatedHost& sim() { return sim_; }
  const SimulatedHost& sim() const { return sim_; }
  const os::HostLayout& layout() const { return layout_; }
  const transaction::ConsoleUserIdentity& user() const { return user_; }
  const std::string& agentd() const { return agentd_; }
  std::string agentd_sha256() const;  // of the agentd as the host installed it
  macos::ConsoleDomain domain(macos::HostClock& clock) {
    return {layout_, user_, transition, clock};
  }
  std::optional<os::process::TransitionDeadline> transition;

  // The calls made as the console user (the code under test's own), one line each, that start with
  // `prefix`: "launchctl {verb} {args}" for launchctl inside the domain, "agentd {args}" for agentd
  // (its daemons' `serve` aside).
  std::vector<std::string> calls(std::string_view prefix) const;

  // The host's agentd copied to `host_path` (root's directories, mode 0755), as another binary.
  std::string agentd_copy(std::string_view host_path);

  // launchd loads `label` as root would from a job plist of its own: `program serve` (the canonical
  // agentd by default), started at once unless `start` is false. A started job's pid is returned
  // once its daemon answers `status` for ~/.halcyra (when `serving`).
  pid_t run(std::string_view label, const std::string& program = {}, bool serving = true);
  void load(std::string_view label) { job(label, {}, false, false); }
  // launchd loads the job plist at `path` (the user's file), without starting it.
  void bootstrap(const std::string& path);
  // kickstart -k: launchd replaces the running generation; the new one's pid once it serves.
  pid_t restart(std::string_view label);
  // launchctl run by root in alice's domain ("enable", "disable", ...), expected to succeed.
  void launchctl(const std::vector<std::string>& args);

  // launchd's view: the print text ("" when launchd does not know the label), whether the disabled
  // database holds the label disabled.
  std::string print(std::string_view label) const;
  bool running(std::string_view label) const { return print(label).find("\tstate = running\n") != std::string::npos; }
  bool disabled(std::string_view label) const;

 private:
  pid_t job(std::string_view label, const std::string& program, bool serving, bool start);
  pid_t launchd_pid(std::string_view label) const;
  pid_t serving_pid(std::string_view label);

  SimulatedHost sim_;
  os::HostLayout layout_;
  transaction::ConsoleUserIdentity user_;
  std::string agentd_;
};

}  // namespace halcyra::testing
