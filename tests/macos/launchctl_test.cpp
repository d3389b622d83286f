// The launchctl verbs against a scripted launchctl (the console-user prefix unwrapped by the
// stand-in) and real processes: generations, the bootout convergence wait and its bounds, the
// purge, the enable probe and the mutating verbs. Root only (real console device and owners).
#include "macos/launchd/launchctl.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "os/sys/syscalls.hpp"
#include "scripted_host.hpp"
#include "stepping_clock.hpp"
#include "support/private_dir.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHost;
using testing::SteppingClock;

// A real process; reaped by its own thread as soon as it ends, the way launchd reaps its jobs.
class Job {
 public:
  // Starts a sleep of 60 seconds as a child process. An ignored signal stays ignored across exec,
  // so setting SIG_IGN before the exec gives a sleep that survives SIGTERM, whereas a handler
  // would be reset.
  explicit Job(bool ignore_term) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Without this thread a killed child would stay a zombie and its pid would still exist, so a
    // wait for the old process to end could not finish. The pid is captured by value, so the
    // thread does not touch the object.
    reaper_ = std::thread([p = pid_] { ::waitpid(p, nullptr, 0); });
  }
  ~Job() {
    ::kill(pid_, SIGKILL);
    // The join returns only after waitpid has collected the child, so once the destructor is done
    // the child is gone from the process table.
    reaper_.join();
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  std::thread reaper_;
};

// Counts the lines that begin with the prefix; a match in the middle of a line does not count, and
// a last line without a newline does. The prefix "print " with its space leaves out calls of
// print-disabled.
std::size_t count_lines(const std::string& text, std::string_view prefix) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return n;
}

class Launchctl : public ::testing::Test {
 protected:
  void SetUp() override { HALCYRA_REQUIRE_ROOT(); }
  // Publishes one process in three places that must agree: "registered" makes print succeed, "pid"
  // is what a scripted bootout signals, and "print.out" is the answer that gets parsed. The nested
  // pid = 1 would give a wrong generation if a later key could replace the first.
  void running(pid_t pid) {
    host.set("registered", "1");
    host.set("pid", std::to_string(pid));
    host.set("print.out", "gui/501/ai.halcyra.agentd = {\n\tstate = running\n\tprogram = /Users/alice/.local/bin/"
                          "halcyra-agentd\n\tpid = " + std::to_string(pid) + "\n\tc = {\n\t\tpid = 1\n\t}\n}\n");
  }
  // Built anew for each call from the current members, so a test changes the deadline by assigning
  // transition before it asks for the domain.
  ConsoleDomain domain() { return ConsoleDomain{host.layout(), user, transition, clock}; }

  ScriptedHost host;
  transaction::ConsoleUserIdentity user{"alice", "/Users/alice", 501, 20};
  // Empty unless a test sets it, which leaves the bootout wait with its own poll limit.
  std::optional<os::process::TransitionDeadline> transition;
  SteppingClock clock;
};

TEST_F(Launchctl, ProbeRunsAsTheConsoleUserAndReturnsTheRealGeneration) {
  // The process has to be real, because the probe reads the start identity of the pid from the
  // kernel, not from launchctl.
  Job job(false);
  running(job.pid());
  auto gen = service_probe(domain(), kAgentLabel);
  ASSERT_TRUE(gen) << gen.error().message();
  ASSERT_TRUE(gen->has_value());
  EXPECT_EQ((*gen)->pid, job.pid());
  EXPECT_EQ((*gen)->program, "/Users/alice/.local/bin/halcyra-agentd");
  EXPECT_EQ((*gen)->start_identity, os::sys::process_start_identity(job.pid()).value());
  // The whole log is compared, so it proves both the exact prefix and that one probe runs one
  // command. The prefix is seven words, from asuser to the double dash, which is what the script
  // shifts away.
  EXPECT_EQ(host.get("asuser.log"), "asuser 501 " + host.layout().sudo + " -H -u alice -- " + host.layout().launchctl +
                                        " print gui/501/ai.halcyra.agentd\n");

  // The service is still registered but has no process, so the two questions now get different
  // answers: no generation, yet registered.
  host.set("print.out", testing::read_file(testing::source_path("tests/fixtures/macos/launchctl-print-not-running.txt")));
  EXPECT_EQ(service_probe(domain(), kAgentLabel), Result<std::optional<ServiceGeneration>>(std::nullopt));
  EXPECT_EQ(service_registered(domain(), kAgentLabel), Result<bool>(true));
  // An empty value removes the file, and print then answers with its not-found message and 113.
  // The probe treats this as no generation, not as an error.
  host.set("registered", "");
  EXPECT_EQ(service_probe(domain(), kAgentLabel), Result<std::optional<ServiceGeneration>>(std::nullopt));
  EXPECT_EQ(service_registered(domain(), kAgentLabel), Result<bool>(false));
}

TEST_F(Launchctl, RunningPidWithoutAProcessHasNoGeneration) {
  pid_t gone = 0;
  {
    // The inner scope ends and reaps the process before its pid is published as running.
    Job job(false);
    gone = job.pid();
  }
  running(gone);
  auto gen = service_probe(domain(), kAgentLabel);
  // launchctl claims a running service that the kernel cannot confirm, so this is an error.
  // Returning no generation would hide the contradiction.
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error().message(),
            "macOS package executor failed during service_generation: launchd pid has no readable kernel start identity");
}

TEST_F(Launchctl, EnabledProbeReadsBothVocabulariesAndReportsAFailedCommand) {
  std::string old = testing::read_file(testing::source_path("tests/fixtures/macos/launchctl-print-disabled-macos11-12.txt"));
  host.set("print-disabled.out", old);
  EXPECT_EQ(service_enabled_probe(domain()), Result<ServiceEnablement>(ServiceEnablement::enabled));
  // Inserts before the first closing brace, so the new entry lands in the list of disabled
  // services and not in the block after it.
  old.insert(old.find("}\n"), "\t\"ai.halcyra.agentd\" => true\n");
  host.set("print-disabled.out", old);
  EXPECT_EQ(service_enabled_probe(domain()), Result<ServiceEnablement>(ServiceEnablement::disabled));
  EXPECT_NE(host.get("calls.log").find("print-disabled gui/501\n"), std::string::npos);

  // The output set above stays in place and would still parse as disabled, so this also shows that
  // a failed exit code wins over readable output.
  host.set("print-disabled.err", "Unrecognized target specifier.\n");
  host.set("print-disabled.status", "64");
  auto r = service_enabled_probe(domain());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "macOS package executor failed during service_enabled_probe: launchctl "
                                 "print-disabled failed with exit code Some(64): Unrecognized target specifier.");
}

TEST_F(Launchctl, MutatingVerbsRunTheirCommandsAndReportFailures) {
  const std::string plist = "/Users/alice/Library/LaunchAgents/ai.halcyra.agentd.plist";
  ASSERT_TRUE(service_enable(domain()));
  ASSERT_TRUE(service_disable(domain(), "service_retirement_disable"));
  ASSERT_TRUE(service_bootstrap(domain(), plist));
  ASSERT_TRUE(service_kickstart(domain()));
  // An exact match shows the order and that no verb adds a probe of its own. Bootstrap names the
  // domain and the plist, while the other three name the service inside the domain.
  EXPECT_EQ(host.get("calls.log"), "enable gui/501/ai.halcyra.agentd\ndisable gui/501/ai.halcyra.agentd\n"
                                   "bootstrap gui/501 " + plist + "\nkickstart gui/501/ai.halcyra.agentd\n");

  host.set("bootstrap.err", "Bootstrap failed: 5: Input/output error\n");
  host.set("bootstrap.status", "5");
  auto r = service_bootstrap(domain(), plist);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "macOS package executor failed during service_rollback_bootstrap: " +
                                     host.layout().launchctl + " exited Some(5): Bootstrap failed: 5: Input/output error");
  host.set("disable.status", "1");
  // The step name comes from the caller, so the same command can be reported under retirement or
  // rollback.
  auto d = service_disable(domain(), "service_rollback_disable");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().step(), "service_rollback_disable");
}

TEST_F(Launchctl, BootoutWaitsForTheOldProcessToEndAndWritesItsIntentFirst) {
  testing::TempDir backup_dir;
  const os::fs::PrivateDir backup = testing::private_dir(backup_dir / "backup");
  Job job(false);
  running(job.pid());
  host.set("bootout.unregisters", "1");
  // The script sends SIGTERM, which ends this job because it was started without ignoring it.
  host.set("bootout.kills", "1");
  bool durable_failed = false;
  auto r = service_bootout(domain(), backup, durable_failed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(durable_failed);
  EXPECT_EQ(testing::read_file(backup_dir / "backup/launch-agent.bootout-intent"), "bootout\n");
  // Checked right after the call returns, so the bootout itself must have waited for the process
  // to go.
  EXPECT_FALSE(os::sys::process_start_identity(job.pid()).has_value()) << "the old process has ended";
  // The same intent again is accepted; other contents are refused before anything is booted out.
  host.set("calls.log", "");
  ASSERT_TRUE(service_bootout(domain(), backup, durable_failed));
  // Replaces the recorded intent with foreign contents, which the next call must notice before it
  // acts.
  testing::write_file(backup_dir / "backup/launch-agent.bootout-intent", "other\n", 0600);
  host.set("calls.log", "");
  auto bad = service_bootout(domain(), backup, durable_failed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "macOS package executor failed during service_backup_metadata: "
                                   "launch-agent.bootout-intent has invalid contents");
  // The log was cleared just before, so zero means that the refusal came ahead of the command.
  EXPECT_EQ(count_lines(host.get("calls.log"), "bootout"), 0u);
}

TEST_F(Launchctl, OldProcessIgnoringTermKeepsTheWaitGoingUntilItsBound) {
  testing::TempDir backup_dir;
  const os::fs::PrivateDir backup = testing::private_dir(backup_dir / "backup");
  // This job ignores SIGTERM, so the label disappears while the process stays. Looking only at the
  // registration would end the wait too early.
  Job job(true);
  running(job.pid());
  // launchd forgets the label at once, but the old process lives on.
  host.set("bootout.unregisters", "1");
  host.set("bootout.kills", "1");
  bool durable_failed = false;
  auto r = service_bootout(domain(), backup, durable_failed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "macOS package executor failed during service_bootout_wait: LaunchAgent remained "
                                 "registered after the bounded bootout convergence window");
  const std::string calls = host.get("calls.log");
  // One probe before the bootout, then 120 polls 100 ms apart.
  EXPECT_EQ(count_lines(calls, "print "), 121u);
  // 120 polls have 119 pauses between them, 11.9 s in all, as there is no sleep after the last
  // poll.
  EXPECT_EQ(clock.slept(), 119 * 100ms);
  // Signal 0 only asks whether the process exists, which confirms that the wait was right not to
  // report success.
  EXPECT_EQ(::kill(job.pid(), 0), 0);
}

TEST_F(Launchctl, WithATransitionDeadlineTheWaitEndsTwelveSecondsLaterWithTheBudget) {
  testing::TempDir backup_dir;
  const os::fs::PrivateDir backup = testing::private_dir(backup_dir / "backup");
  // The deadline is an hour away, so the limit of 12 s must end the wait first. The error still
  // reports the second value, the whole budget of 1800000ms, and not the 12 s.
  transition = os::process::TransitionDeadline{os::process::Clock::now() + 1h, 1'800'000ms};
  // With no print.out file, print succeeds with empty output, which means registered with no
  // running process.
  host.set("registered", "1");  // registered, never running, never forgotten
  bool durable_failed = false;
  const auto t0 = clock.now();
  auto r = service_bootout(domain(), backup, durable_failed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), errors::ErrorKind::HostStepTimeout);
  EXPECT_EQ(r.error().message(), "macOS package command timed out during service_bootout_wait after 1800000ms");
  EXPECT_GE(clock.now() - t0, 12s);
  EXPECT_LT(clock.now() - t0, 13s);

  // Close to the transition deadline, that deadline ends the wait.
  clock = SteppingClock();
  host.set("calls.log", "");
  // Now the deadline is 2 s away and comes before the 12 s limit. The intent file left by the
  // first call has the expected contents, so it does not stop this one.
  transition = os::process::TransitionDeadline{os::process::Clock::now() + 2s, 120'000ms};
  auto near = service_bootout(domain(), backup, durable_failed);
  ASSERT_FALSE(near);
  EXPECT_EQ(near.error().message(), "macOS package command timed out during service_bootout_wait after 120000ms");
  // The wait may pass the deadline by less than one second, for instance by a last pause.
  EXPECT_LT(clock.now() - transition->deadline, 1s);
}

// A pid that another process took over after the old one ended is a different generation: the wait
// ends although a process with the recorded pid runs.
TEST_F(Launchctl, ReusedPidIsADifferentGeneration) {
  testing::TempDir backup_dir;
  const os::fs::PrivateDir backup = testing::private_dir(backup_dir / "backup");
  // Orphans of the stand-in come to this process, which reaps them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  bool reused = false;
  // Writing pid - 1 to ns_last_pid makes the kernel try that pid next; for pid 4000 the script
  // writes 3999. Another process on the machine can start in between and take it, so the setup is
  // tried up to 20 times.
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    auto job = std::make_unique<Job>(false);
    const pid_t pid = job->pid();
    running(pid);
    host.set("bootout.unregisters", "1");
    host.set("bootout.kills", "1");
    // The stand-in waits for the old process to be gone, then starts another under the same pid.
    host.set("bootout.run", "while [ -e /proc/" + std::to_string(pid) + " ]; do sleep 0.01; done\n"
                            "echo " + std::to_string(pid - 1) + " > /proc/sys/kernel/ns_last_pid\n"
                            "setsid /bin/sleep 60 &\nchild=$!\n"
                            // launchctl's own group must be empty when it exits: wait until the
                            // child has left it for its new session.
                            "while [ \"$(cut -d' ' -f5 /proc/$child/stat)\" = \"$(cut -d' ' -f5 /proc/$$/stat)\" ]; "
                            "do sleep 0.01; done\n"
                            "echo $child > " + host.root() + "/state/reused.pid\n");
    bool durable_failed = false;
    // Each attempt starts with a fresh clock, so time used by an earlier one does not count.
    clock = SteppingClock();
    auto r = service_bootout(domain(), backup, durable_failed);
    job.reset();
    const std::string reused_text = host.get("reused.pid");
    // Zero stands for "no process was recorded", which keeps the cleanup below from signalling
    // anything.
    const pid_t other = reused_text.empty() ? 0 : std::stoi(reused_text);
    // The result is checked only when the pid really was reused, because other attempts do not
    // produce the case under test.
    if (other == pid) {
      reused = true;
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(::kill(other, 0), 0) << "the new process under the old pid still runs";
    }
    if (other > 0) {
      ::kill(other, SIGKILL);
      ::waitpid(other, nullptr, 0);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // Failing to get the same pid says nothing about the wait, so the test is skipped and not
  // failed.
  if (!reused) GTEST_SKIP() << "the kernel never handed the same pid out again";
}

TEST_F(Launchctl, PurgeBootsOutAndWaitsUntilLaunchdForgetsTheJob) {
  const std::string label = "ai.halcyra.desktop.install-launch.abc";
  // When the bootout succeeds, the log holds that one command and no print, so success is taken
  // without a probe.
  ASSERT_TRUE(install_launch_purge(domain(), label));
  EXPECT_EQ(host.get("calls.log"), "bootout gui/501/" + label + "\n");

  // A failed bootout of a job launchd no longer knows is fine.
  host.set("calls.log", "");
  host.set("bootout.status", "3");
  host.set("bootout.err", "Boot-out failed: 3: No such process\n");
  ASSERT_TRUE(install_launch_purge(domain(), label));
  // One print is enough, because the job is not registered and the first answer already says so.
  EXPECT_EQ(count_lines(host.get("calls.log"), "print "), 1u);

  // One that stays registered fails after 3 s of polling.
  host.set("registered", "1");
  const auto t0 = clock.now();
  // The bootout still fails and the label now stays, so each poll finds it. The final error
  // carries the stderr of the bootout, which tells why the job survived.
  auto r = install_launch_purge(domain(), label);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "macOS package executor failed during install_launch_purge: stale install-launch job " +
                                     label + " survived bootout: Boot-out failed: 3: No such process");
  EXPECT_GE(clock.now() - t0, 3s);
  EXPECT_LT(clock.now() - t0, 4s);
}

}  // namespace
}  // namespace halcyra::macos
