// `make demo` as a newcomer runs it: the whole story (install, services, broken upgrade rolled
// back, clean-up) must succeed and say so.
#include "support/simulated_host.hpp"

namespace halcyra::testing {
namespace {

TEST(DemoTest, InstallsRollsABrokenUpgradeBackAndLeavesNothing) {
  HALCYRA_REQUIRE_ROOT();
  const HostRun run = run_process({binary_path("tests/demo/halcyra-demo")}, {"PATH=/usr/bin:/bin"}, {}, std::nullopt,
                                  std::nullopt, 540);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (const char* line : {
           "  ok: the install succeeded",
           "LaunchAgent ai.halcyra.agentd.w1: running, pid ",
           "/Applications/Halcyra.app/Contents/MacOS/Halcyra",
           "    agentd 1.2.3 (binary) ~/.local/bin/halcyra-agentd",
           "  ok: the broken upgrade failed",
           "  ok: rolled back: every file, owner and mode under the home and /Applications is as before",
           "  ok: the simulated Mac's directory is gone",
           "  ok: no process of the simulated Mac is left",
       }) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;

  // Without root it builds nothing and says why.
  const HostRun user = run_process({binary_path("tests/demo/halcyra-demo")}, {"PATH=/usr/bin:/bin"}, {}, 65534u, 65534u);
  EXPECT_EQ(user.status, 2) << user.err;
  EXPECT_NE(user.err.find("needs root"), std::string::npos) << user.err;
}

}  // namespace
}  // namespace halcyra::testing
