// A recovery-only run on a Mac where nothing of the package was interrupted: before any install, and
// after one that finished. It has nothing to finish or undo, so it succeeds, says nothing and changes
// nothing.
#include <gtest/gtest.h>

#include "whole/whole_host.hpp"

namespace halcyra::testing::whole {
namespace {

TEST(RecoveryOnly, WithNothingPendingSucceedsQuietlyAndChangesNothing) {
  HALCYRA_REQUIRE_ROOT();
  ReleaseFixture release;
  SimulatedHost host;
  host.scenario("launchd-throttle-seconds", "0");
  for (const char* when : {"before any install", "after an install"}) {
    if (std::string(when) == "after an install") {
      const HostRun install = host.run_installer(package_run(release.manifest_path()), {}, 300);
      ASSERT_EQ(install.status, 0) << install.err;
      EXPECT_EQ(settle(host), std::vector<std::string>{});
    }
    const HostState before = judged(state_of(host));
    const HostRun recovered = host.run_installer(recovery_run(release.manifest_path()), {}, 300);
    EXPECT_EQ(recovered.status, 0) << when << ": " << recovered.err;
    EXPECT_EQ(recovered.err, "") << when;
    EXPECT_EQ(settle(host), std::vector<std::string>{});
    const HostState after = judged(state_of(host));
    EXPECT_EQ(after, before) << when << "\n" << difference(before, after);
  }
}

}  // namespace
}  // namespace halcyra::testing::whole
