// The agentd invocations run as the console user with their arguments, labels and timeouts, against
// an agentd stand-in that logs what it was given.
#include "macos/service/agentd_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "os/sys/syscalls.hpp"
#include "scripted_host.hpp"
#include "stepping_clock.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHost;

// Logs its arguments (one per line) and its generation variable, answers from state/agentd.*; with
// state/agentd.hang it leaves a child in its group and hangs.
constexpr std::string_view kAgentd = R"SH(#!/bin/sh
S=@STATE@
printf '%s\n' "$@" > "$S/agentd.args"
printf '%s' "${HALCYRA_INSTALL_UNINSTALL_GENERATION-unset}" > "$S/agentd.generation"
if [ -e "$S/agentd.hang" ]; then
  sleep 60 &
  echo "$$ $!" > "$S/agentd.pids"
  wait
fi
[ -e "$S/agentd.out" ] && cat "$S/agentd.out"
[ -e "$S/agentd.err" ] && cat "$S/agentd.err" >&2
exit $(cat "$S/agentd.status" 2>/dev/null || echo 0)
)SH";

// The fixture puts the script at the agentd path in alice's home. A test steers it by writing
// agentd.* state files and reads back what it logged; those files stay in place between calls, so
// one setting covers several invocations.
class AgentdCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    HALCYRA_REQUIRE_ROOT();
    std::string body(kAgentd);
    // The state directory is written into the script's text, so the script does not depend on the
    // environment it is started with. 7 is the length of the mark.
    body.replace(body.find("@STATE@"), 7, host.root() + "/state");
    host.make_dir("/Users/alice/.local/bin", 0, 0);
    testing::write_file(agentd, body, 0755);
  }
  // Built anew for each call, so a transition set or reset by the test reaches the next command.
  ConsoleDomain domain() { return ConsoleDomain{host.layout(), user, transition, clock}; }
  // Gives the arguments of the latest run, since the script overwrites its log. It relies on the
  // newline that printf puts after each argument; an argument with a space stays whole.
  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::string text = host.get("agentd.args");
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t nl = text.find('\n', at);
      // For "status\n--json\n" the first newline is at 6, giving "status"; the next search starts
      // at 7, finds 13 and gives "--json"; 14 is the size, so the loop ends.
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

  ScriptedHost host;
  // Must stay below host, because members are initialized in order of declaration and this one
  // asks host for its layout.
  std::string agentd = host.layout().host_path("/Users/alice/.local/bin/halcyra-agentd");
  transaction::ConsoleUserIdentity user{"alice", "/Users/alice", 501, 20};
  std::optional<os::process::TransitionDeadline> transition;
  testing::SteppingClock clock;
};

TEST_F(AgentdCommands, EachInvocationCarriesItsDocumentedArguments) {
  const std::string prefix = "asuser 501 " + host.layout().sudo + " -H -u alice -- ";
  host.set("agentd.out", "{\"schema\":\"halcyra-agentd-status-v1\"}\n");
  ASSERT_TRUE(agentd_bootstrap(domain(), agentd));
  EXPECT_EQ(args(), (std::vector<std::string>{"bootstrap", "--publisher", "integrated-pkg", "--json"}));
  // The whole log is compared, so bootstrap may run just this one command.
  EXPECT_EQ(host.get("asuser.log"), prefix + agentd + " bootstrap --publisher integrated-pkg --json\n");

  EXPECT_EQ(agentd_status(domain(), agentd), Result<std::string>("{\"schema\":\"halcyra-agentd-status-v1\"}\n"));
  EXPECT_EQ(args(), (std::vector<std::string>{"status", "--json"}));
  ASSERT_TRUE(agentd_legacy_inspect(domain(), agentd));
  EXPECT_EQ(args(), (std::vector<std::string>{"legacy-runtime", "inspect", "--json"}));
  // The receipt comes back byte for byte, surrounding white space included.
  host.set("agentd.out", "  {\"schema_version\":1,\"moved\":[]}\n\n");
  EXPECT_EQ(agentd_legacy_retire(domain(), agentd, "/Users/alice/.halcyra/archive dir", "fp-1"),
            Result<std::string>("  {\"schema_version\":1,\"moved\":[]}\n\n"));
  EXPECT_EQ(args(), (std::vector<std::string>{"legacy-runtime", "retire", "--archive-dir", "/Users/alice/.halcyra/archive dir",
                                              "--acknowledge", "fp-1", "--service-definition-only"}));

  ASSERT_TRUE(agentd_claude_code_push_setup(domain(), agentd, std::nullopt));
  EXPECT_EQ(args(), (std::vector<std::string>{"claude-code-push-setup"}));
  // The script prints "unset" only when the variable does not exist; an empty value would print
  // nothing, so this tells the two apart.
  EXPECT_EQ(host.get("agentd.generation"), "unset");
  // 2^64 - 1, the largest 64-bit unsigned value, shows that the number is not passed through a
  // signed type. It travels in the environment, so the arguments stay the same as without it.
  ASSERT_TRUE(agentd_claude_code_push_setup(domain(), agentd, 18446744073709551615ull));
  EXPECT_EQ(args(), (std::vector<std::string>{"claude-code-push-setup"}));
  EXPECT_EQ(host.get("agentd.generation"), "18446744073709551615");
  // env stands after sudo's "--", so the variable is set inside the command that sudo starts and
  // does not depend on which variables sudo lets through.
  EXPECT_NE(host.get("asuser.log").find(prefix + host.layout().env +
                                        " HALCYRA_INSTALL_UNINSTALL_GENERATION=18446744073709551615 " + agentd +
                                        " claude-code-push-setup\n"),
            std::string::npos);
}

TEST_F(AgentdCommands, NonZeroExitFailsItsStepButThePushSetupOnlyReports) {
  host.set("agentd.err", "no such runtime\n");
  host.set("agentd.status", "3");
  // The script's stderr ends in a newline, which the message drops.
  const std::string tail = agentd + " exited Some(3): no such runtime";
  auto boot = agentd_bootstrap(domain(), agentd);
  ASSERT_FALSE(boot);
  EXPECT_EQ(boot.error().message(), "macOS package executor failed during agentd_bootstrap: " + tail);
  EXPECT_EQ(agentd_status(domain(), agentd).error().step(), "agentd_health_identity");
  EXPECT_EQ(agentd_legacy_inspect(domain(), agentd).error().step(), "service_retirement_inspect");
  EXPECT_EQ(agentd_legacy_retire(domain(), agentd, "/a", "f").error().step(), "service_retirement_archive");
  // Exit 3 still gives a value here, so a caller has to look at exit_code() to learn that the
  // setup failed.
  auto push = agentd_claude_code_push_setup(domain(), agentd, std::nullopt);
  ASSERT_TRUE(push);
  EXPECT_EQ(push->exit_code(), std::optional<int>(3));
}

TEST_F(AgentdCommands, HangingAgentdEndsInATimeoutWithItsGroupKilled) {
  host.set("agentd.hang", "1");
  // The deadline falls 600 ms from now, before the status call's own 5 s bound. The message
  // reports the 120000 ms given beside it, not the time that really passed.
  transition = os::process::TransitionDeadline{os::process::Clock::now() + 600ms, 120'000ms};
  auto r = agentd_status(domain(), agentd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "macOS package command timed out during agentd_health_identity after 120000ms");
  const std::string pids = host.get("agentd.pids");
  ASSERT_FALSE(pids.empty());
  // The file holds the shell's pid, a space and its child's pid. For "70 71\n" the space is at 2,
  // so the parts are "70" and "71\n"; stoi stops at the newline.
  const pid_t shell = std::stoi(pids.substr(0, pids.find(' ')));
  const pid_t child = std::stoi(pids.substr(pids.find(' ') + 1));
  // Gone, or a zombie left for whoever inherited it: no longer running either way.
  const auto ended = [](pid_t pid) {
    auto state = os::sys::process_group_state(pid);
    return !state || state->zombie;
  };
  EXPECT_TRUE(ended(shell));
  EXPECT_TRUE(ended(child)) << "the agentd's own child was killed with its group";

  // Without a transition deadline the status call's own 5 s bound ends it.
  transition.reset();
  // agentd.hang is still set, so the script hangs again.
  auto own = agentd_status(domain(), agentd);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "macOS package command timed out during agentd_health_identity after 5000ms");
}

}  // namespace
}  // namespace halcyra::macos
