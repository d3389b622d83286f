// The health check on the simulated Mac, whose launchd runs agentd daemons as the console user: two
// equal exact observations, a generation that failed once never examined again, the crash-loop
// window, both deadline texts, the daemon's status report, and the checks of service_health before
// any process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "macos/service/agentd_status.hpp"
#include "macos/launchd/generation_window.hpp"
#include "macos/service/health_check.hpp"
#include "macos/launchd/launchctl.hpp"
#include "macos/service/legacy_inventory.hpp"
#include "macos/service/service_health.hpp"
#include "os/fs/managed_root.hpp"
#include "service_host.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHost;
using testing::SteppedClock;

constexpr std::string_view kWisp = "ai.halcyra.agentd.w1";

// The step's own text (HostStep), the owner detail (RestoredButUnhealthy), else the message.
std::string detail(const InstallerError& e) {
  if (const auto* step = e.as<errors::kinds::HostStep>()) return step->detail;
  if (const auto* restored = e.as<errors::kinds::RestoredButUnhealthy>()) return restored->owner_detail;
  return e.message();
}

HealthExpectation expect(const ServiceHost& host, std::string label = std::string(kWisp)) {
  return {std::move(label), host.agentd(), host.agentd_sha256(), "1.4.0", false};
}

std::string status_json(std::string_view daemon_identity, std::string_view version = "\"1.4.0\"") {
  return R"({"schema_version":"halcyra-agentd-status-v1","status":"ok","version":)" + std::string(version) +
         R"(,"daemon_identity":)" + std::string(daemon_identity) + "}";
}

TEST(AgentdStatus, ReportIsCheckedForShape) {
  const std::string sha(64, 'a');
  const std::string ok_identity = R"({"pid":42,"binary_path":"/a","binary_sha256":")" + sha + "\"}";
  auto upper = parse_agentd_status(status_json(R"({"pid":42,"binary_path":"/a","binary_sha256":")" +
                                               std::string(64, 'A') + "\"}"));
  ASSERT_TRUE(upper) << upper.error().message();
  EXPECT_EQ(upper->binary_sha256, sha);
  EXPECT_EQ(upper->pid, 42u);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "status output is not valid JSON: "},
      {status_json(ok_identity) + R"({"x":1})", "status output is not valid JSON: "},
      {R"({"schema_version":"halcyra-agentd-status-v1","status":"ok","status":"ok"})",
       "status output is not valid JSON: repeated member /status"},
      {R"({"schema_version":"halcyra-agentd-status-v2","status":"ok"})", "agentd status is not the healthy v1 schema"},
      {R"({"schema_version":"halcyra-agentd-status-v1","status":"degraded"})",
       "agentd status is not the healthy v1 schema"},
      {status_json(ok_identity, "\"1.2\""), "invalid agentd version"},
      {status_json(ok_identity, "\"1..2\""), "invalid agentd version"},
      {status_json(ok_identity, "\"1.2.3-beta\""), "invalid agentd version"},
      {status_json(ok_identity, "123"), "invalid agentd version"},
      {status_json("null"), "agentd status has no daemon_identity"},
      {status_json(R"({"pid":0,"binary_path":"/a","binary_sha256":")" + sha + "\"}"), "invalid daemon pid"},
      {status_json(R"({"pid":-3,"binary_path":"/a","binary_sha256":")" + sha + "\"}"), "invalid daemon pid"},
      {status_json(R"({"pid":4294967296,"binary_path":"/a","binary_sha256":")" + sha + "\"}"), "invalid daemon pid"},
      {status_json(R"({"pid":4.0,"binary_path":"/a","binary_sha256":")" + sha + "\"}"), "invalid daemon pid"},
      {status_json(R"({"pid":4,"binary_path":"","binary_sha256":")" + sha + "\"}"), "invalid daemon binary path"},
      {status_json(R"({"pid":4,"binary_sha256":")" + sha + "\"}"), "invalid daemon binary path"},
      {status_json(R"({"pid":4,"binary_path":"/a","binary_sha256":")" + sha.substr(1) + "g\"}"),
       "invalid daemon binary sha256"},
      {status_json(R"({"pid":4,"binary_path":"/a","binary_sha256":")" + sha + "0\"}"), "invalid daemon binary sha256"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_agentd_status(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().step(), "agentd_health_identity");
    EXPECT_TRUE(detail(parsed.error()).find(message) != std::string::npos)
        << text << "\n  gave: " << detail(parsed.error());
  }
  auto max_pid = parse_agentd_status(status_json(R"({"pid":4294967295,"binary_path":"/a","binary_sha256":")" + sha + "\"}"));
  ASSERT_TRUE(max_pid);
  EXPECT_EQ(max_pid->pid, 4294967295u);
}

TEST(Health, TwoEqualExactObservationsPass) {
  HALCYRA_REQUIRE_ROOT();
  ServiceHost host;
  std::string upper = host.agentd_sha256();  // the daemon spells its digest in capitals
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  host.sim().scenario("agentd-serve-digest", upper);
  host.run(kWisp);
  SteppedClock clock;
  auto domain = host.domain(clock);
  auto result = health_check(domain, expect(host));
  ASSERT_TRUE(result) << detail(result.error());
  EXPECT_EQ(host.calls("agentd status").size(), 2u);
  EXPECT_EQ(clock.elapsed(), 100ms);
}

// A generation whose daemon answers wrongly is examined once; at the deadline the remembered
// failure is the message. Each case changes one fact of an otherwise healthy service.
TEST(Health, MismatchedGenerationIsExaminedOnceAndReportedAtTheDeadline) {
  HALCYRA_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::function<void(ServiceHost&)> arrange;  // launchd runs the Wisp's daemon in it
    std::function<std::string(ServiceHost&)> failure;
  };
  const std::string other_sha(64, 'b');
  const std::vector<Case> cases = {
      {"digest",
       [&](ServiceHost& h) {
         h.sim().scenario("agentd-serve-digest", other_sha);
         h.run(kWisp);
       },
       [&](ServiceHost&) { return "daemon binary sha256 " + other_sha + " is not the expected "; }},
      {"version",
       [](ServiceHost& h) {
         h.sim().scenario("agentd-serve-version", "1.3.9");
         h.run(kWisp);
       },
       [](ServiceHost&) { return std::string("daemon version 1.3.9 is not the expected 1.4.0"); }},
      // Another binary's daemon, started after the Wisp's on the same data, is the one that answers.
      {"binary",
       [](ServiceHost& h) {
         h.run(kWisp);
         h.run("ai.halcyra.other", h.agentd_copy("/opt/other/halcyra-agentd"));
       },
       [](ServiceHost& h) {
         return "daemon binary path " + h.sim().path("/opt/other/halcyra-agentd") + " is not the canonical agentd";
       }},
      {"pid",
       [](ServiceHost& h) {
         h.run(kWisp);
         h.run("ai.halcyra.second");
       },
       [](ServiceHost&) { return std::string(" is not launchd pid "); }},
      {"program", [](ServiceHost& h) { h.run(kWisp, h.agentd_copy("/usr/local/bin/halcyra-agentd")); },
       [](ServiceHost& h) {
         return "launchd program " + h.sim().path("/usr/local/bin/halcyra-agentd") + " is not the canonical agentd";
       }},
      {"schema",
       [](ServiceHost& h) {
         h.run(kWisp);
         h.sim().misbehave("agentd-status", 0, "{}");
       },
       [](ServiceHost&) { return std::string("agentd status is not the healthy v1 schema"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHost host;
    c.arrange(host);
    // 5 looks; the transition deadline bounds the commands on the real clock too, and steps of
    // 10 s leave them room however slowly they run.
    SteppedClock clock(10s);
    host.transition = os::process::TransitionDeadline{clock.now() + 50s, 120000ms};
    auto domain = host.domain(clock);
    auto result = health_check(domain, expect(host));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().step(), "service_health_identity");
    const std::string prefix = "LaunchAgent process identity remained unstable through the deadline: ";
    EXPECT_TRUE(detail(result.error()).starts_with(prefix)) << detail(result.error());
    EXPECT_NE(detail(result.error()).find(c.failure(host)), std::string::npos) << detail(result.error());
    EXPECT_EQ(host.calls("agentd status").size(), 1u);
  }
}

TEST(Health, FailedGenerationReplacedByLaunchdPasses) {
  HALCYRA_REQUIRE_ROOT();
  ServiceHost host;
  host.sim().scenario("agentd-serve-version", "1.0.0");
  const pid_t bad = host.run(kWisp);
  SteppedClock clock;
  int sleeps = 0;
  pid_t good = 0;
  clock.on_sleep = [&] {
    if (++sleeps == 3) {  // launchd restarted the job after a few looks, onto a daemon that answers right
      host.sim().clear_scenario("agentd-serve-version");
      good = host.restart(kWisp);
    }
  };
  auto domain = host.domain(clock);
  auto result = health_check(domain, expect(host));
  ASSERT_TRUE(result) << detail(result.error());
  EXPECT_NE(good, bad);
  EXPECT_EQ(host.calls("agentd status").size(), 3u);  // bad once, good twice
}

// A daemon just started by launchd may not answer its status yet: that generation is asked again
// (it once waited out the whole window and failed a healthy install). One that never answers ends
// at the deadline with its last failure.
TEST(Health, DaemonThatDoesNotAnswerYetIsAskedAgain) {
  HALCYRA_REQUIRE_ROOT();
  for (const bool answers_later : {true, false}) {
    SCOPED_TRACE(answers_later ? "answers at the third look" : "never answers");
    ServiceHost host;
    host.run(kWisp);
    const std::string not_running = "error: agentd is not running\n";
    if (answers_later) {
      host.sim().misbehave_calls("agentd-status", 0, 2, 1, "", not_running);
    } else {
      host.sim().misbehave("agentd-status", 1, "", not_running);
    }
    SteppedClock clock(10s);
    host.transition = os::process::TransitionDeadline{clock.now() + 80s, 120000ms};
    auto domain = host.domain(clock);
    auto result = health_check(domain, expect(host));
    if (answers_later) {
      ASSERT_TRUE(result) << detail(result.error());
      EXPECT_EQ(host.calls("agentd status").size(), 4u);  // unanswered twice, then two equal observations
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(detail(result.error()),
                "LaunchAgent process identity remained unstable through the deadline: agentd status exited 1");
      EXPECT_GT(host.calls("agentd status").size(), 1u);
    }
  }
}

TEST(Health, ServiceLaunchdNeverKnewEndsAtThe300SecondWindow) {
  HALCYRA_REQUIRE_ROOT();
  ServiceHost host;
  SteppedClock clock(10s);  // each pause moves time 10 s: the window's 300 s are 30 looks
  auto domain = host.domain(clock);
  auto result = health_check(domain, expect(host));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().step(), "service_health_identity");
  EXPECT_EQ(detail(result.error()),
            "LaunchAgent did not produce two consecutive exact canonical pid, executable, and agentd identity "
            "observations within 300 seconds");
  EXPECT_EQ(clock.elapsed(), 300s);
  EXPECT_TRUE(host.calls("agentd").empty());
}

TEST(Health, ServiceNotRunningNeverCountsAndTheEarlierTransitionDeadlineWins) {
  HALCYRA_REQUIRE_ROOT();
  ServiceHost host;
  host.load(kWisp);  // launchd knows the job and has not started it
  SteppedClock clock(10s);
  host.transition = os::process::TransitionDeadline{clock.now() + 30s, 120000ms};
  auto domain = host.domain(clock);
  auto result = health_check(domain, expect(host));
  ASSERT_FALSE(result);
  EXPECT_NE(detail(result.error()).find("did not produce two consecutive"), std::string::npos);
  EXPECT_EQ(clock.elapsed(), 30s);
}

// Three generations within 15 s: a step error for a fresh service, RestoredButUnhealthy (exit
// status 5, the owner-detail line) for a restored one.
TEST(Health, CrashLoopEndsTheCheckAtOnce) {
  HALCYRA_REQUIRE_ROOT();
  for (const bool restored : {false, true}) {
    SCOPED_TRACE(restored);
    ServiceHost host;
    std::set<pid_t> generations = {host.run(kWisp)};
    SteppedClock clock;
    clock.on_sleep = [&] { generations.insert(host.restart(kWisp)); };  // launchd starts it again and again
    auto domain = host.domain(clock);
    HealthExpectation e = expect(host);
    e.restored = restored;
    auto result = health_check(domain, e);
    ASSERT_FALSE(result);
    if (restored) {
      EXPECT_EQ(result.error().exit_status(), 5);
      EXPECT_EQ(detail(result.error()), detail(crash_loop_error(3, true)));
      EXPECT_NE(detail(result.error()).find("launchd produced 3 unhealthy process generations within 15s"),
                std::string::npos);
    } else {
      EXPECT_EQ(result.error().step(), "service_health_crash_loop");
      EXPECT_EQ(detail(result.error()), detail(crash_loop_error(3, false)));
    }
    EXPECT_EQ(generations.size(), 3u);
    EXPECT_EQ(host.calls("agentd status").size(), 2u);  // the third generation is not asked
  }
}

TEST(Health, FailuresToRunEndTheCheck) {
  HALCYRA_REQUIRE_ROOT();
  ServiceHost host;
  host.run(kWisp);
  SteppedClock clock;
  auto domain = host.domain(clock);
  HealthExpectation e = expect(host);
  e.agentd_path = host.agentd() + "\xff";
  auto bad_path = health_check(domain, e);
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().step(), "agentd_health_identity");
  EXPECT_EQ(detail(bad_path.error()), "agentd path is not UTF-8");

  // launchctl answers in a way that is neither running nor unknown
  host.sim().misbehave("launchctl-print", 1, "", "launchctl: internal error\n");
  auto print_failed = health_check(domain, expect(host));
  ASSERT_FALSE(print_failed);
  EXPECT_EQ(detail(print_failed.error()).find("launchctl print failed with exit code Some(1)") != std::string::npos,
            true)
      << detail(print_failed.error());
  EXPECT_EQ(clock.elapsed(), 0s);
}

os::fs::ManagedRoot home_of(const ServiceHost& host) {
  auto root = os::fs::secure_root(host.user().home, ServiceHost::kUid, ServiceHost::kGid);
  EXPECT_TRUE(root) << root.error().message();
  return std::move(*root);
}

TEST(Health, RestoredCheckHashesTheBinaryAndExpectsNoVersion) {
  HALCYRA_REQUIRE_ROOT();
  ServiceHost host;
  host.sim().scenario("agentd-serve-version", "0.9.1");
  host.run(kAgentLabel);
  SteppedClock clock;
  auto domain = host.domain(clock);
  const os::fs::ManagedRoot home = home_of(host);
  auto result = restored_health_check(domain, home, host.agentd());
  ASSERT_TRUE(result) << detail(result.error());

  auto missing = restored_health_check(domain, home, host.agentd() + ".gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), errors::ErrorKind::Io);
}

// The console user owns ~/.local/bin and can put anything at the agentd's name while root runs. The
// binary is hashed before launchd is asked anything: each object ends the check at once with the
// error of the home's readers, never blocking in open (a FIFO), following a link (at the leaf or in
// the middle), hashing another name's file (a hard link) or reading terabytes (a sparse file).
struct PlantedAgentd {
  const char* name;
  void (*plant)(const ServiceHost& host, const std::string& agentd);
  const char* message;  // {agentd} is the path
};

void as_alice(const std::string& path) {
  ASSERT_EQ(::lchown(path.c_str(), ServiceHost::kUid, ServiceHost::kGid), 0) << path;
}

const PlantedAgentd kPlanted[] = {
    {"Fifo",
     [](const ServiceHost&, const std::string& a) {
       ASSERT_EQ(::unlink(a.c_str()), 0);
       ASSERT_EQ(::mkfifo(a.c_str(), 0755), 0);
       as_alice(a);
     },
     "macOS package executor failed during secure_file: {agentd} is not an expected single-link 5501:5020 file"},
    {"Symlink",
     [](const ServiceHost&, const std::string& a) {
       ASSERT_EQ(::rename(a.c_str(), (a + ".real").c_str()), 0);
       ASSERT_EQ(::symlink((a + ".real").c_str(), a.c_str()), 0);
       as_alice(a);
     },
     "i/o error at {agentd}: Too many levels of symbolic links (os error 40)"},
    {"HardLink",
     [](const ServiceHost&, const std::string& a) { ASSERT_EQ(::link(a.c_str(), (a + ".second").c_str()), 0); },
     "macOS package executor failed during secure_file: {agentd} is not an expected single-link 5501:5020 file"},
    {"SparseFourTebibytes",
     [](const ServiceHost&, const std::string& a) {
       // Beside it and renamed over it: the running daemon keeps the binary busy for writing.
       halcyra::testing::write_file(a + ".user", "", 0755);
       ASSERT_EQ(::truncate((a + ".user").c_str(), off_t{4} << 40), 0);
       as_alice(a + ".user");
       ASSERT_EQ(::rename((a + ".user").c_str(), a.c_str()), 0);
     },
     "i/o error at {agentd}: file is 4398046511104 bytes, more than the 536870912 bytes allowed"},
    // ~/.local/bin swapped for a link to a directory holding a real agentd: the walk refuses the link
    // rather than hashing the file it leads to.
    {"LinkInAMiddleComponent",
     [](const ServiceHost& host, const std::string&) {
       const std::string bin = host.user().home + "/.local/bin";
       ASSERT_EQ(::rename(bin.c_str(), (bin + ".real").c_str()), 0);
       ASSERT_EQ(::symlink((bin + ".real").c_str(), bin.c_str()), 0);
       as_alice(bin);
     },
     "macOS package executor failed during secure_walk: first unsafe path is ~/.local/bin: owner 5501:5020, mode "
     "0777; reason: this path is a symlink; requested target ~/.local/bin/halcyra-agentd"},
};

class RestoredHealthPlanted : public ::testing::TestWithParam<PlantedAgentd> {};

TEST_P(RestoredHealthPlanted, EndsAtOnceWithTheReadersError) {
  HALCYRA_REQUIRE_ROOT();
  const PlantedAgentd& c = GetParam();
  ServiceHost host;
  host.run(kAgentLabel);
  const os::fs::ManagedRoot home = home_of(host);
  c.plant(host, host.agentd());
  ASSERT_FALSE(HasFatalFailure());
  SteppedClock clock;
  auto domain = host.domain(clock);
  const auto before = host.calls("launchctl");
  auto result = restored_health_check(domain, home, host.agentd());
  ASSERT_FALSE(result);
  std::string expected = c.message;
  if (const auto at = expected.find("{agentd}"); at != std::string::npos) expected.replace(at, 8, host.agentd());
  EXPECT_EQ(result.error().message(), expected);
  EXPECT_EQ(host.calls("launchctl"), before);
  EXPECT_EQ(clock.elapsed(), 0s);
}

INSTANTIATE_TEST_SUITE_P(Planted, RestoredHealthPlanted, ::testing::ValuesIn(kPlanted),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ServiceHealth, OldRuntimeAndInventoryAreCheckedBeforeAnyProcess) {
  HALCYRA_REQUIRE_ROOT();
  const std::string sha(64, 'c');
  struct Case {
    const char* name;
    bool old_loaded;
    std::string inventory;
    std::optional<std::string> version;
    std::string message;  // empty: success
  };
  const std::vector<Case> cases = {
      {"old label loaded", true, R"({"state":{}})", "1.4.0", "the previous shared background runtime is still active"},
      {"definition present", false, R"({"state":{},"service_label":"ai.halcyra.agentd"})", "1.4.0",
       "the previous shared background runtime definition is still present"},
      {"definition null", false, R"({"state":{},"service_label":null})", "1.4.0", ""},
      {"no adopted runtime", false, R"({"state":{"other":1}})", std::nullopt, ""},
      {"state not an object", false, R"({"state":[]})", std::nullopt, ""},
      {"no state", false, R"({"service_label":null})", "1.4.0", "the previous background runtime inventory has no state"},
      {"adopted null", false, R"({"state":{"adopted_by_runtime":null}})", "1.4.0",
       "the adopted background runtime has no kind"},
      {"adopted without id", false, R"({"state":{"adopted_by_runtime":{"runtime_kind":"wisp","runtime_id":""}}})",
       "1.4.0", "the adopted background runtime has no identity"},
      {"older profile", false, R"({"state":{"adopted_by_runtime":{"runtime_kind":"profile","runtime_id":"p"}}})",
       "1.4.0", "an older profile still owns the previous background runtime"},
      {"no plan version", false, R"({"state":{"adopted_by_runtime":{"runtime_kind":"wisp","runtime_id":"w1"}}})",
       std::nullopt, "install plan has no exact artifact version"},
      {"unreadable", false, "{\"state\":", "1.4.0", "the previous background runtime returned an unreadable inventory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHost host;
    if (c.old_loaded) host.load(kAgentLabel);
    host.sim().misbehave("agentd-legacy-runtime-inspect", 0, c.inventory);
    SteppedClock clock;
    auto domain = host.domain(clock);
    auto result = service_health(domain, host.agentd(), sha, c.version);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << detail(result.error());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(detail(result.error()).find(c.message) != std::string::npos, true) << detail(result.error());
    }
    EXPECT_TRUE(host.calls("launchctl print gui/5501/ai.halcyra.agentd.").empty());  // no process looked at
    EXPECT_EQ(host.calls("agentd legacy-runtime").size(), c.old_loaded ? 0u : 1u);
  }
}

TEST(ServiceHealth, AdoptedWispRunsTheNewBinary) {
  HALCYRA_REQUIRE_ROOT();
  ServiceHost host;
  // agentd's own record of the adoption, and no old plist: the inventory names no old definition.
  host.sim().user_dirs({".halcyra"});
  host.sim().user_file(host.user().home + "/.halcyra/legacy-runtime.json",
                       R"({"adopted_by_runtime":{"runtime_kind":"wisp","runtime_id":"w1"}})", 0600);
  host.sim().scenario("agentd-serve-version", "1.4.1");
  host.run(kWisp);
  const std::string sha = host.agentd_sha256();
  SteppedClock clock(10s);
  host.transition = os::process::TransitionDeadline{clock.now() + 50s, 120000ms};
  auto domain = host.domain(clock);
  auto wrong = service_health(domain, host.agentd(), sha, "1.4.0");
  ASSERT_FALSE(wrong);
  EXPECT_NE(detail(wrong.error()).find("daemon version 1.4.1 is not the expected 1.4.0"), std::string::npos);
  host.transition.reset();
  auto right = service_health(domain, host.agentd(), sha, "1.4.1");
  ASSERT_TRUE(right) << right.error().message();
}

// A rollback put an earlier agentd back while a Wisp's agent ran the bytes being rolled back (launchd
// started it on them: the Mac booted, or KeepAlive restarted a crash). The agent is restarted onto the
// restored binary and proven to run it; an agent that already runs the file's bytes is left alone.
TEST(Health, AnAgentOnBytesTheRollbackTookBackIsRestartedOntoTheRestoredBinary) {
  HALCYRA_REQUIRE_ROOT();
  ServiceHost host;
  host.sim().scenario("agentd-serve-version", "1.4.0");
  const pid_t first = host.run(kWisp);
  SteppedClock clock(10s);
  auto domain = host.domain(clock);
  const os::fs::ManagedRoot home = home_of(host);
  auto unchanged = restart_agent_onto_restored_binary(domain, home, host.agentd());
  ASSERT_TRUE(unchanged) << detail(unchanged.error());
  EXPECT_EQ(host.calls("launchctl kickstart"), std::vector<std::string>{});

  // The earlier release's bytes go back under the name (a new file, as the restore writes it).
  const std::string earlier = host.agentd() + ".earlier";
  testing::write_file(earlier, testing::read_file(host.agentd()) + "an earlier release", 0755);
  ASSERT_EQ(::chown(earlier.c_str(), ServiceHost::kUid, ServiceHost::kGid), 0);
  ASSERT_EQ(::rename(earlier.c_str(), host.agentd().c_str()), 0);
  auto restarted = restart_agent_onto_restored_binary(domain, home, host.agentd());
  ASSERT_TRUE(restarted) << detail(restarted.error());
  EXPECT_EQ(host.calls("launchctl kickstart"),
            std::vector<std::string>{"launchctl kickstart -k gui/5501/" + std::string(kWisp)});
  const std::string printed = host.print(kWisp);
  EXPECT_EQ(printed.find("pid = " + std::to_string(first) + "\n"), std::string::npos) << printed;
}

}  // namespace
}  // namespace halcyra::macos
