// Eight package runs started at once for the same console user: the exclusion fence and the
// coordinator lock are non-blocking, so exactly one run proceeds and every other one fails at once
// with the documented lock or fence error, changing nothing and leaving nothing behind. While a
// user-mode run holds the account's own lock, every package run fails the same way.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "contract/exclusion_fence.hpp"
#include "os/host_layout.hpp"
#include "whole/whole_host.hpp"

namespace halcyra::testing::whole {
namespace {

constexpr int kRuns = 8;
constexpr std::string_view kFenceHeld = "install_uninstall_exclusion: install/uninstall mutation is already active: ";
constexpr std::string_view kCoordinatorHeld = "another package transaction owns the console user: ";

std::vector<HostRun> run_at_once(const SimulatedHost& host, const std::string& manifest) {
  std::array<pid_t, kRuns> pids{};
  std::vector<std::string> outputs;
  for (int i = 0; i < kRuns; ++i) outputs.push_back(host.path("/.testhost/run-" + std::to_string(i) + ".out"));
  for (int i = 0; i < kRuns; ++i) pids[static_cast<std::size_t>(i)] = start_installer(host, package_run(manifest), {}, outputs[static_cast<std::size_t>(i)]);
  std::vector<HostRun> runs;
  for (int i = 0; i < kRuns; ++i) {
    HostRun r = wait_installer(pids[static_cast<std::size_t>(i)]);
    r.err = read_file(outputs[static_cast<std::size_t>(i)]);
    ::unlink(outputs[static_cast<std::size_t>(i)].c_str());
    runs.push_back(std::move(r));
  }
  return runs;
}

bool refused(const HostRun& r) {
  return r.status == 1 && (r.err.find(kFenceHeld) != std::string::npos || r.err.find(kCoordinatorHeld) != std::string::npos);
}

TEST(Exclusion, EightRunsAtOnceOneProceedsTheOthersChangeNothing) {
  HALCYRA_REQUIRE_ROOT();
  ReleaseFixture release;
  // What one run alone leaves, on a host of its own.
  HostState alone;
  {
    SimulatedHost reference;
    reference.scenario("launchd-throttle-seconds", "0");
    ASSERT_EQ(reference.run_installer(package_run(release.manifest_path()), {}, 300).status, 0);
    alone = without_fences(state_of(reference));
  }
  SimulatedHost host;
  host.scenario("launchd-throttle-seconds", "0");
  const std::vector<HostRun> runs = run_at_once(host, release.manifest_path());
  int proceeded = 0;
  for (const HostRun& r : runs) {
    if (r.status == 0) ++proceeded;
    else EXPECT_TRUE(refused(r)) << "status " << r.status << ": " << r.err;
  }
  EXPECT_EQ(proceeded, 1);
  EXPECT_EQ(settle(host), std::vector<std::string>{});
  const HostState state = without_fences(state_of(host));
  EXPECT_EQ(state, alone) << difference(alone, state);
}

// A user-mode install or uninstall of the account: a process running as the console user that holds
// the account's own lock (it takes it as such a run does) until told to end.
class UserModeHolder {
 public:
  explicit UserModeHolder(const SimulatedHost& host) {
    int ready[2], stop[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(stop), 0);
    const auto& user = host.console_user();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      // A file created in macOS's /private/var/tmp takes the folder's group (0), as every file on BSD
      // does; Linux gives it the creator's. The holder runs with group 0 so its lock file gets the
      // owner it has on a Mac; its uid, and so every permission check, is the user's.
      const gid_t groups[1] = {user.gid};
      if (::setgroups(1, groups) != 0 || ::setgid(0) != 0 || ::setuid(user.uid) != 0) ::_exit(126);
      auto fence = contract::acquire_install_uninstall_exclusion(os::HostLayout::rooted(host.root()), user.uid,
                                                                 user.gid);
      const std::string answer = fence ? std::string("y") : "n" + fence.error().message();
      if (::write(ready[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) ::_exit(1);
      ::close(ready[1]);
      char c;
      while (::read(stop[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char buf[4096];
    const ssize_t n = ::read(ready[0], buf, sizeof buf);
    ::close(ready[0]);
    held_ = n == 1 && buf[0] == 'y';
    EXPECT_TRUE(held_) << "the user-mode run could not take its lock: " << std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ~UserModeHolder() {
    ::close(stop_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool held_ = false;
};

TEST(Exclusion, EightRunsWhileAUserModeRunHoldsTheFenceAllFailAndChangeNothing) {
  HALCYRA_REQUIRE_ROOT();
  HostWithRelease fixture;
  SimulatedHost& host = fixture.host;
  host.scenario("launchd-throttle-seconds", "0");
  const HostState before = without_fences(state_of(host));
  {
    UserModeHolder holder(host);
    ASSERT_TRUE(holder.held());
    for (const HostRun& r : run_at_once(host, fixture.release.manifest_path())) {
      EXPECT_TRUE(refused(r)) << "status " << r.status << ": " << r.err;
    }
    EXPECT_EQ(settle(host), std::vector<std::string>{});
    const HostState state = without_fences(state_of(host));
    EXPECT_EQ(state, before) << difference(before, state);
  }
  // The holder gone, a run proceeds: the refused runs left nothing that blocks it.
  const HostRun run = host.run_installer(package_run(fixture.release.manifest_path()), {}, 300);
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace halcyra::testing::whole
