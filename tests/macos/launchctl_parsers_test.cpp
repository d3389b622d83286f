// The readers of launchctl print and print-disabled, on the real outputs and on variants that show
// each documented refusal, and the crash-loop window.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "macos/launchd/generation_window.hpp"
#include "macos/launchd/launchctl_print.hpp"
#include "macos/launchd/print_disabled.hpp"
#include "support/test_support.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;

std::string fixture(std::string_view name) {
  return testing::read_file(testing::source_path("tests/fixtures/macos/" + std::string(name)));
}

// Puts the code in the second byte of the wait status, so exited(113, ...) stores 113 * 256 =
// 28928. The code has to fit in 0 to 255. Nothing is filled in for standard output, so cases built
// this way rest on the exit code and stderr alone.
os::process::CommandOutput exited(int code, std::string err) {
  os::process::CommandOutput out;
  out.status = code << 8;  // a normal exit's raw wait status
  out.stderr_bytes = std::move(err);
  return out;
}

// The parser's answer has two layers. The outer Result says whether the text could be read, and
// the inner optional says whether a process is running. An idle service is therefore a success
// with an empty optional, not an error.
TEST(LaunchctlPrint, RealOutputsGiveRunningProcessOrNone) {
  auto running = parse_print(fixture("launchctl-print-running.txt"));
  ASSERT_TRUE(running) << running.error().message();
  ASSERT_TRUE(running->has_value());
  EXPECT_EQ((*running)->pid, 337);
  EXPECT_EQ((*running)->program, "/Library/StartupItems/WAZUH/launcher.sh");

  auto idle = parse_print(fixture("launchctl-print-not-running.txt"));
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_FALSE(idle->has_value());
}

TEST(LaunchctlPrint, FirstOccurrenceOfEachKeyCounts) {
  // A later nested "state = running" does not make a waiting service run.
  auto waiting = parse_print("x = {\n\tstate = waiting\n\tpid = 5\n\tprogram = /a\n\tc = {\n\t\tstate = running\n\t}\n}\n");
  // The waiting text also has a usable pid and program at the top level, so only the first state
  // line can make the answer empty.
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->has_value());
  // One input covers several rules: the carriage return must not become part of the state value, a
  // leading plus is accepted in the pid, and a path keeps its inner space. The later pid 7 and
  // program /c lose to the first ones.
  auto first = parse_print("\tstate = running\r\n\tpid = +42\n\tprogram = /a b\n\tpid = 7\n\tprogram = /c\n");
  // Both layers are tested before the dereferences below, which need a value in each.
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->pid, 42);
  EXPECT_EQ((*first)->program, "/a b");
}

TEST(LaunchctlPrint, RunningServiceMustHaveAPositivePidAndAProgram) {
  // Each row spoils one field of a running service. A missing pid, a zero pid and an empty value
  // share one message, while a lone plus goes as far as number parsing and fails there. 2147483648
  // is one more than the largest signed 32-bit value, so it must be reported as too large instead
  // of wrapping to a negative pid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"state = running\nprogram = /a\n", "launchctl running service has no positive pid"},
      {"state = running\npid = 0\nprogram = /a\n", "launchctl running service has no positive pid"},
      {"state = running\npid = abc\nprogram = /a\n", "invalid launchd pid: invalid digit found in string"},
      {"state = running\npid = \nprogram = /a\n", "launchctl running service has no positive pid"},
      {"state = running\npid = +\nprogram = /a\n", "invalid launchd pid: cannot parse integer from empty string"},
      {"state = running\npid = 2147483648\nprogram = /a\n", "invalid launchd pid: number too large to fit in target type"},
      {"state = running\npid = 12\n", "launchctl running service has no canonical program path"},
  };
  for (const auto& [text, detail] : cases) {
    auto r = parse_print(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "macOS package executor failed during service_health_identity: " + detail) << text;
  }
}

// Reading a failed print as "not registered" needs exit code 113 and a message naming the very
// label and uid that were asked for. The cases below change one of these at a time, and each must
// turn into an error instead of false.
TEST(LaunchctlPrint, OnlyTheExactNotFoundAnswerMeansNotRegistered) {
  const std::string real = fixture("launchctl-print-not-found.stderr.txt");
  const std::string target = "gui/501/com.mattstack.deck.nosuchapp";
  EXPECT_EQ(classify_print(exited(113, real), target), Result<bool>(false));
  // Exit code 0 is enough for "registered", even with no output at all.
  EXPECT_EQ(classify_print(exited(0, ""), target), Result<bool>(true));

  const std::string prefix = "macOS package executor failed during service_probe: ";
  // The stderr is unchanged but the question is about another label, so the answer proves nothing
  // about the service asked for.
  auto other_label = classify_print(exited(113, real), "gui/501/ai.halcyra.agentd");
  ASSERT_FALSE(other_label);
  EXPECT_EQ(other_label.error().message(),
            prefix + "launchctl print failed with exit code Some(113): Bad request.\nCould not find service "
                     "\"com.mattstack.deck.nosuchapp\" in domain for user gui: 501");
  // Here only the uid differs, 502 against the 501 in the message.
  auto other_uid = classify_print(exited(113, real), "gui/502/com.mattstack.deck.nosuchapp");
  EXPECT_FALSE(other_uid);
  // The text matches the target fully, but the exit code is 5, so the text alone must not decide.
  auto other_code = classify_print(exited(5, real), target);
  ASSERT_FALSE(other_code);
  EXPECT_NE(other_code.error().message().find("exit code Some(5)"), std::string::npos);
  os::process::CommandOutput killed;
  // A raw wait status equal to a bare signal number means death by that signal. There is no exit
  // code then, which the message shows as None.
  killed.status = SIGKILL;
  auto signalled = classify_print(killed, target);
  ASSERT_FALSE(signalled);
  EXPECT_EQ(signalled.error().message(), prefix + "launchctl print failed with exit code None: ");
  // The target is refused for its form, because it is not in the gui domain, although the command
  // result is the same as in the accepted case.
  auto odd = classify_print(exited(113, real), "user/501/x");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), prefix + "service target is not canonical");
}

constexpr std::string_view kLabel = "ai.halcyra.agentd";

// Fixes the label so that the cases below vary only the text.
Result<ServiceEnablement> disabled(std::string_view text) { return parse_print_disabled(text, kLabel); }

TEST(PrintDisabled, RealOutputsOfBothMacosGenerationsAreRead) {
  // Neither lists our label; every other entry is still validated.
  EXPECT_EQ(disabled(fixture("launchctl-print-disabled-recent.txt")), Result<ServiceEnablement>(ServiceEnablement::enabled));
  // macOS 11-12: true/false states and a following "login item associations" block.
  const std::string old = fixture("launchctl-print-disabled-macos11-12.txt");
  // A label that is not listed counts as enabled, because the list only records explicit settings.
  EXPECT_EQ(disabled(old), Result<ServiceEnablement>(ServiceEnablement::enabled));
  EXPECT_EQ(parse_print_disabled(old, "com.apple.Siri.agent"), Result<ServiceEnablement>(ServiceEnablement::disabled));
  EXPECT_EQ(parse_print_disabled(old, "com.docker.helper"), Result<ServiceEnablement>(ServiceEnablement::enabled));
  // The login-item block's entries are not service states.
  EXPECT_EQ(parse_print_disabled(old, "version.com.docker.helper"), Result<ServiceEnablement>(ServiceEnablement::enabled));
}

TEST(PrintDisabled, OurEntryGivesTheAnswerInEitherVocabulary) {
  // The list is titled "disabled services", so true means disabled and false means enabled, the
  // reverse of what the bare words suggest.
  const std::vector<std::pair<std::string, ServiceEnablement>> cases = {
      {"disabled", ServiceEnablement::disabled}, {"true", ServiceEnablement::disabled},
      {"enabled", ServiceEnablement::enabled},   {"false", ServiceEnablement::enabled}};
  for (const auto& [state, expected] : cases) {
    // An unrelated entry with state false comes first, so taking the first entry instead of ours
    // would fail the disabled rows. The quoted value "b" in the closing block would be an unknown
    // state inside the list, and passes only because that block is not read as services.
    const std::string text = "\n\tdisabled services = {\n\t\t\"other\" => false\n\t\t\"ai.halcyra.agentd\" => " + state +
                             "\n\t}\nlogin item associations = {\n\t\"a\" => \"b\"\n}\n";
    EXPECT_EQ(disabled(text), Result<ServiceEnablement>(expected)) << state;
  }
  EXPECT_EQ(disabled("disabled services = {\n}\n"), Result<ServiceEnablement>(ServiceEnablement::enabled));
}

TEST(PrintDisabled, RefusesEverythingElse) {
  // Some rows look harmless but must still fail. A label made of a single quote mark is not a
  // quoted label, although it both starts and ends with one. The duplicate row is refused even
  // though true and disabled agree. In the row with x and y, two blocks open and one closes, so
  // the text ends inside a block.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "launchctl print-disabled output has no canonical header"},
      {"disabled services = {{\n}\n", "launchctl print-disabled output has no canonical header"},
      {"disabled services = {\n\"a\" = disabled\n}\n", "launchctl print-disabled output contains a malformed entry"},
      {"disabled services = {\na => disabled\n}\n", "launchctl print-disabled entry has a malformed label"},
      {"disabled services = {\n\" => disabled\n}\n", "launchctl print-disabled entry has a malformed label"},
      {"disabled services = {\n\"a\" => TRUE\n}\n", "launchctl print-disabled entry has an unknown state"},
      {"disabled services = {\n\"a\" => \"x\"\n}\n", "launchctl print-disabled entry has an unknown state"},
      {"disabled services = {\n\"ai.halcyra.agentd\" => true\n\"ai.halcyra.agentd\" => disabled\n}\n",
       "launchctl print-disabled returned a duplicate service entry"},
      {"disabled services = {\n\"a\" => true\n", "launchctl print-disabled output is not terminated"},
      {"disabled services = {\n}\nextra\n", "launchctl print-disabled output has trailing data"},
      {"disabled services = {\n}\n}\n", "launchctl print-disabled output has trailing data"},
      // A second list of disabled services would leave the answer to a guess.
      {"disabled services = {\n}\ndisabled services = {\n\"ai.halcyra.agentd\" => disabled\n}\n",
       "launchctl print-disabled output has trailing data"},
      {"disabled services = {\n}\nlogin item associations = {\n\"a\" => \"b\"\n", "launchctl print-disabled output is not terminated"},
      {"disabled services = {\n}\nx = {\ny = {\n}\n", "launchctl print-disabled output is not terminated"},
      {"disabled services = {\n}\nx = {\n}\nstray\n", "launchctl print-disabled output has trailing data"},
  };
  for (const auto& [text, detail] : cases) {
    auto r = disabled(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "macOS package executor failed during service_enabled_probe: " + detail) << text;
  }
  // A balanced nested block after the list is skipped.
  EXPECT_TRUE(disabled("disabled services = {\n}\nx = {\n\"k\" => {\n\"a\" => \"b\"\n}\n}\n"));
}

// The program is the same for every generation, so only the pid and the start identity can tell
// two of them apart.
ServiceGeneration gen(std::int32_t pid, std::string start) { return {"/p", pid, std::move(start)}; }

TEST(GenerationWindow, ThreeDistinctGenerationsWithinFifteenSecondsAreACrashLoop) {
  const auto t0 = Clock::now();
  GenerationWindow w;
  // This is the first of three generations. The repeats that follow run from 0.5 s to 9.5 s and
  // must leave the count at one.
  EXPECT_FALSE(w.observe(t0, gen(10, "100:0")));
  // The same generation seen again and again never counts.
  for (int i = 1; i < 20; ++i) EXPECT_FALSE(w.observe(t0 + i * 500ms, gen(10, "100:0")));
  EXPECT_FALSE(w.observe(t0 + 11s, gen(11, "111:0")));
  // A reused pid with another start time is another process.
  EXPECT_EQ(w.observe(t0 + 12s, gen(10, "112:0")), std::optional<std::size_t>(3));
  // The second argument selects the kind of error: false gives a plain step failure, and true says
  // that the previous installation was put back, with its own exit status and a typed detail.
  EXPECT_EQ(crash_loop_error(3, false).message(),
            "macOS package executor failed during service_health_crash_loop: launchd produced 3 unhealthy process "
            "generations within 15s");
  const InstallerError restored = crash_loop_error(3, true);
  EXPECT_EQ(restored.exit_status(), 5);
  EXPECT_EQ(restored.as<errors::kinds::RestoredButUnhealthy>()->owner_detail,
            "exact previous binary and LaunchAgent were restored on the unchanged local data state; launchd produced "
            "3 unhealthy process generations within 15s");
}

TEST(GenerationWindow, GenerationsOlderThanTheWindowDropOut) {
  const auto t0 = Clock::now();
  GenerationWindow w;
  EXPECT_FALSE(w.observe(t0, gen(1, "1:0")));
  // This observation is the one that tests both edges. At 15.001 s the first generation has left
  // the window, so only the second and third remain. At 23 s this one is exactly 15 s old and
  // still counts, which makes three with the third and fourth.
  EXPECT_FALSE(w.observe(t0 + 8s, gen(2, "2:0")));
  // The first is now more than 15 s old.
  EXPECT_FALSE(w.observe(t0 + 15s + 1ms, gen(3, "3:0")));
  // Exactly 15 s is still inside.
  EXPECT_EQ(w.observe(t0 + 23s, gen(4, "4:0")), std::optional<std::size_t>(3));
}

}  // namespace
}  // namespace halcyra::macos
