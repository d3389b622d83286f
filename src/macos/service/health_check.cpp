/*
 * Polls launchd, the kernel and the daemon until two looks in a row give the same identity or the
 * deadline passes. An attempt prints the job, reads the start identity of its pid, shows that
 * generation to the crash-loop window and then lets examine compare paths, pid, digest and version
 * with the expectation. Three things survive from one attempt to the next: the previous
 * observation, the last generation that contradicted the expectation, and the text of the last
 * failure. An error ends the check at once, while a failed look only costs that attempt. The two
 * restore functions take the file's present digest as the expectation and end in the same loop.
 */
#include "macos/service/health_check.hpp"

#include <algorithm>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "plan/paths.hpp"
#include "os/fs/managed_file.hpp"
#include "macos/launchd/generation_window.hpp"
#include "macos/launchd/launchctl.hpp"
#include "macos/launchd/launchctl_print.hpp"
#include "os/sys/syscalls.hpp"
#include "os/sys/trace_scope.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;
constexpr auto kPrintTimeout = 2000ms;
constexpr auto kStatusTimeout = 5000ms;
constexpr auto kPause = 100ms;

// The outcome of one look: the observation, or why this attempt does not count.
struct Look {
  // Set only after all comparisons in examine have passed; when it is empty, failure says why.
  std::optional<HealthObservation> observation;
  std::string failure;
  // The daemon did not answer: a generation that has just been started may not serve its status
  // yet. Nothing it said contradicts the expectations, so it is asked again on the next look.
  bool unanswered = false;
};

// A command gets its own timeout or the time left, whichever is shorter: with 1200 ms left, a
// print is given 1200 ms instead of 2000. Time already overrun becomes 0 ms, never a negative
// timeout.
std::chrono::milliseconds bounded(std::chrono::milliseconds own, Clock::duration left) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  return std::clamp(ms, 0ms, own);
}

InstallerError identity_error(std::string text) {
  return InstallerError::host_step("service_health_identity", std::move(text));
}

// Steps 8 to 10 of a look at one running generation: kernel path, daemon report, expectations.
Result<Look> examine(const ConsoleDomain& d, const HealthExpectation& e, const ServiceGeneration& gen,
                     Clock::duration left) {
  // The process can exit between the launchctl print and this call, so a failure here fails the
  // look and not the whole check.
  auto exe = os::sys::process_path(gen.pid);
  if (!exe) {
    return Look{std::nullopt, "service_health_process: proc_pidpath failed for launchd pid " +
                                  std::to_string(gen.pid) + ": " + base::os_error_text(exe.error())};
  }
  const std::string executable = base::lossy_utf8(*exe);
  // This is an error and not a failed look because the expectation is fixed: no later look could
  // turn out differently.
  if (!base::is_utf8(e.agentd_path)) {
    return std::unexpected(InstallerError::host_step("agentd_health_identity", "agentd path is not UTF-8"));
  }
  const os::process::CommandOutput out = TRY(run_as_console_user(d, "agentd_health_identity", e.agentd_path,
                                                             {"status", "--json"}, bounded(kStatusTimeout, left)));
  // A non-zero exit marks the look unanswered, so the same generation may be asked again. When
  // there is no exit code the text shows -1.
  if (!out.succeeded()) {
    return Look{std::nullopt, "agentd status exited " + std::to_string(out.exit_code().value_or(-1)), true};
  }
  // A malformed report counts as an answer: unanswered stays false, and the caller gives up on
  // this generation.
  auto agentd = parse_agentd_status(out.stdout_bytes);
  if (!agentd) return Look{std::nullopt, agentd.error().message()};

  const auto mismatch = [&](std::string what) { return Look{std::nullopt, what + " is not the canonical agentd"}; };
  // The next three comparisons take the path from separate sources, namely launchd's job, the
  // kernel's view of the pid and the daemon's own report. Each must agree with the expected path.
  if (!plan::same_path_components(gen.program, e.agentd_path)) return mismatch("launchd program " + gen.program);
  if (!plan::same_path_components(executable, e.agentd_path)) return mismatch("process executable " + executable);
  if (!plan::same_path_components(agentd->binary_path, e.agentd_path)) {
    return mismatch("daemon binary path " + agentd->binary_path);
  }
  // Both sides are compared in 64 bits. A reported pid of 4294967295 keeps that value, whereas a
  // signed 32-bit cast would make it -1.
  if (static_cast<std::int64_t>(agentd->pid) != gen.pid) {
    return Look{std::nullopt, "daemon pid " + std::to_string(agentd->pid) + " is not launchd pid " +
                                  std::to_string(gen.pid)};
  }
  // A plain string comparison: the report's digest is lowercased, so the expected one must be
  // lowercase too.
  if (agentd->binary_sha256 != e.expected_sha256) {
    return Look{std::nullopt, "daemon binary sha256 " + agentd->binary_sha256 + " is not the expected " +
                                  e.expected_sha256};
  }
  if (e.expected_version && agentd->version != *e.expected_version) {
    return Look{std::nullopt, "daemon version " + agentd->version + " is not the expected " + *e.expected_version};
  }
  return Look{HealthObservation{gen.pid, gen.start_identity, executable, std::move(*agentd)}, {}};
}

}  // namespace

Result<> health_check(const ConsoleDomain& d, const HealthExpectation& e) {
  const os::sys::TraceScope trace("health");
  Clock::time_point deadline = d.clock.now() + kHealthWindow;
  // The transition's deadline can only shorten the window, not extend it.
  if (d.transition && d.transition->deadline < deadline) deadline = d.transition->deadline;
  const std::string target = service_target(d, e.label);

  std::optional<HealthObservation> previous;
  std::optional<ServiceGeneration> failed_generation;  // never examined again
  std::string failed_text;                             // the last failure, for the deadline's message
  GenerationWindow window;

  // One attempt; an attempt failure on a running generation is remembered with its text.
  const auto attempt = [&]() -> Result<bool> {
    const auto left = deadline - d.clock.now();
    const os::process::CommandOutput out = TRY(run_as_console_user(d, "service_health_launchctl", d.layout.launchctl,
                                                               {"print", target}, bounded(kPrintTimeout, left)));
    // An error from the classification ends the check, while false means only that there is
    // nothing to examine yet.
    if (!TRY(classify_print(out, target))) return false;
    auto printed = parse_print(out.stdout_bytes);
    if (!printed) return false;
    if (!printed->has_value()) return false;  // launchctl service state is not exactly running
    auto identity = process_start_identity((*printed)->pid);
    if (!identity || !identity->has_value()) return false;
    const ServiceGeneration gen{(*printed)->program, (*printed)->pid, std::move(**identity)};
    // This comes before the window, so a generation that has already failed is not observed there
    // a second time.
    if (failed_generation && failed_generation->same_process(gen)) return false;
    if (const auto loops = window.observe(d.clock.now(), gen)) return std::unexpected(crash_loop_error(*loops, e.restored));

    // The time left is computed afresh because the print has used some of it.
    Look look = TRY(examine(d, e, gen, deadline - d.clock.now()));
    if (!look.observation) {
      // Only one generation is remembered, and a newer failure replaces it. An unanswered look
      // leaves it alone but still records its text below.
      if (!look.unanswered) failed_generation = gen;
      failed_text = std::move(look.failure);
      return false;
    }
    // The first good look is stored and returns false; an equal one directly after it returns
    // true. A good look that differs replaces the stored one and starts the pair again.
    if (previous && *previous == *look.observation) return true;
    previous = std::move(look.observation);
    return false;
  };

  for (;;) {
    if (d.clock.now() >= deadline) {
      if (!failed_text.empty()) {
        return std::unexpected(
            identity_error("LaunchAgent process identity remained unstable through the deadline: " + failed_text));
      }
      return std::unexpected(identity_error(
          "LaunchAgent did not produce two consecutive exact canonical pid, executable, and agentd identity "
          "observations within " +
          std::to_string(kHealthWindow.count()) + " seconds"));
    }
    // The copy shows whether the attempt stored something new. With looks A, failure, A, the
    // failure leaves previous unchanged, so it is cleared and the second A counts as a first look
    // again. With A then B, B has replaced A and is kept.
    const std::optional<HealthObservation> before = previous;
    if (TRY(attempt())) return {};
    // A look that did not become the previous observation forgets the one before it.
    if (previous == before) previous.reset();
    // The pause is cut to the time left, so with 30 ms remaining it lasts 30 ms; the inner maximum
    // keeps it from going negative.
    d.clock.sleep_for(std::min<Clock::duration>(kPause, std::max(deadline - d.clock.now(), Clock::duration::zero())));
  }
}

Result<std::string> agentd_sha256(const os::fs::ManagedRoot& home, const std::string& agentd_path) {
  return os::fs::secure_sha256(home, agentd_path, os::fs::kMaxManagedFileBytes);
}

Result<> restored_health_check(const ConsoleDomain& domain, const os::fs::ManagedRoot& home,
                               const std::string& agentd_path) {
  const std::string digest = TRY(agentd_sha256(home, agentd_path));
  return health_check(domain, HealthExpectation{std::string(kAgentLabel), agentd_path, digest, std::nullopt, true});
}

Result<> restart_agent_onto_restored_binary(const ConsoleDomain& d, const os::fs::ManagedRoot& home,
                                            const std::string& agentd_path) {
  if (!TRY(os::fs::secure_exists(home, agentd_path)) || !base::is_utf8(agentd_path)) return {};
  const std::string digest = TRY(agentd_sha256(home, agentd_path));
  const os::process::CommandOutput out =
      TRY(run_as_console_user(d, "restored_agent_identity", agentd_path, {"status", "--json"}, kStatusTimeout));
  if (!out.succeeded()) return {};
  const auto agentd = parse_agentd_status(out.stdout_bytes);
  // An equal digest means the daemon already runs the restored bytes, and another path means it is
  // not the binary that was put back.
  if (!agentd || agentd->binary_sha256 == digest || !plan::same_path_components(agentd->binary_path, agentd_path)) {
    return {};
  }
  // The status report gives a pid but no label, so the job to restart is found by looking that pid
  // up in launchd's list.
  const os::process::CommandOutput listed =
      TRY(run_as_console_user(d, "restored_agent_list", d.layout.launchctl, {"list"}, kPrintTimeout));
  if (!listed.succeeded()) return {};
  // The trailing dot keeps a label that merely begins with the same letters, such as the agent's
  // name followed by "x", from matching.
  const std::string wisp_prefix = std::string(kAgentLabel) + ".";
  for (const ListedJob& job : parse_list(base::lossy_utf8(listed.stdout_bytes))) {
    if (job.pid != static_cast<pid_t>(agentd->pid)) continue;
    if (job.label != kAgentLabel && !job.label.starts_with(wisp_prefix)) return {};  // not ours to restart
    TRY(service_restart(d, job.label, "restored_agent_restart"));
    // The check follows the label that was restarted, which may be a Wisp's and not the main
    // agent's.
    return health_check(d, HealthExpectation{job.label, agentd_path, digest, std::nullopt, true});
  }
  return {};
}

}  // namespace halcyra::macos
