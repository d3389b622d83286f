/*
 * Runs launchctl as the console user and turns its exit status and text into answers or errors.
 * Probes hand the output to classify_print, parse_print or parse_print_disabled, while changes
 * that must succeed go through verb. service_bootout joins the two: it records the running
 * generation, writes the intent marker, sends the command and then polls until both the label and
 * the old process are gone. The waits read and sleep on the domain's clock and also respect the
 * transition deadline when there is one.
 */
#include "macos/launchd/launchctl.hpp"

#include <algorithm>

#include "macos/console/command_text.hpp"
#include "macos/launchd/launchctl_print.hpp"
#include "macos/launchd/marker.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;
constexpr auto kProbeTimeout = 2000ms;
constexpr auto kVerbTimeout = 5000ms;
constexpr auto kPoll = 100ms;
constexpr auto kBootoutWindow = 12s;
// 120 polls 100 ms apart come to about the 12 s of kBootoutWindow; the time the probes themselves
// take is extra, since this limit counts polls and not elapsed time.
constexpr int kBootoutPolls = 120;
constexpr auto kPurgeWindow = 3s;

// A negative budget becomes 0, because a plain cast to the unsigned type would turn it into a huge
// number.
std::uint64_t budget_ms(const os::process::TransitionDeadline& t) {
  return t.budget.count() > 0 ? static_cast<std::uint64_t>(t.budget.count()) : 0;
}

Result<os::process::CommandOutput> print(const ConsoleDomain& d, std::string_view step, const std::string& target) {
  return run_as_console_user(d, step, d.layout.launchctl, {"print", target}, kProbeTimeout);
}

Result<> verb(const ConsoleDomain& d, std::string_view step, std::vector<std::string> args) {
  TRY(run_expect_success(d, step, d.layout.launchctl, args, kVerbTimeout));
  return {};
}

// The time left before `deadline` on the domain's clock, never negative.
Clock::duration left(const ConsoleDomain& d, Clock::time_point deadline) {
  return std::max(deadline - d.clock.now(), Clock::duration::zero());
}

// Whether the recorded old generation still runs: its pid has the same start identity.
Result<bool> old_generation_runs(const std::optional<ServiceGeneration>& old) {
  if (!old) return false;
  auto identity = process_start_identity(old->pid);
  // An unreadable identity is an error and not "ended": guessing here could finish the wait while
  // the old process still runs.
  if (!identity) {
    return std::unexpected(InstallerError::host_step(
        "service_bootout_wait", "old launchd process generation is indeterminate; recovery remains fenced: " +
                                    describe(identity.error())));
  }
  // No identity counts as ended, and so does a different one: the pid then belongs to a newer
  // process, which must not prolong the wait.
  return identity->has_value() && **identity == old->start_identity;
}

Result<> bootout_wait(const ConsoleDomain& d, const std::optional<ServiceGeneration>& old) {
  std::optional<Clock::time_point> wait_deadline;
  if (d.transition) {
    const auto now = d.clock.now();
    wait_deadline = d.transition->deadline;
    // The earlier limit wins: with 30 s left in the transition the wait ends after 12 s, with 5 s
    // left after 5 s.
    if (d.transition->deadline - now > kBootoutWindow) wait_deadline = now + kBootoutWindow;
  }
  for (int polls = 0;;) {
    // Tested before the probes, so a transition that has already run out fails without starting
    // another launchctl.
    if (d.transition && d.clock.now() >= *wait_deadline) {
      return std::unexpected(InstallerError::host_step_timeout("service_bootout_wait", budget_ms(*d.transition)));
    }
    const bool registered = TRY(service_registered(d, kAgentLabel));
    const bool old_runs = TRY(old_generation_runs(old));
    // Both must hold, since a label can be gone from launchd while its process is still shutting
    // down, and a process can be gone while the label is still registered.
    if (!registered && !old_runs) return {};
    ++polls;
    if (!d.transition) {
      if (polls >= kBootoutPolls) {
        return std::unexpected(InstallerError::host_step(
            "service_bootout_wait", "LaunchAgent remained registered after the bounded bootout convergence window"));
      }
      d.clock.sleep_for(kPoll);
    } else {
      // The sleep shrinks to what the transition has left, so with 40 ms remaining it lasts 40 ms
      // and the next pass reports the timeout.
      d.clock.sleep_for(std::min<Clock::duration>(kPoll, left(d, d.transition->deadline)));
    }
  }
}

}  // namespace

std::string service_target(const ConsoleDomain& domain, std::string_view label) {
  return domain_target(domain) + "/" + std::string(label);
}

std::string domain_target(const ConsoleDomain& domain) { return "gui/" + std::to_string(domain.user.uid); }

// Goes from print to classify_print to parse_print and then asks for the pid's start identity,
// which tells this process from a later one given the same pid. An unknown label and a registered
// but stopped job both give none; callers that must tell them apart use service_registered.
Result<std::optional<ServiceGeneration>> service_probe(const ConsoleDomain& domain, std::string_view label) {
  const std::string target = service_target(domain, label);
  const os::process::CommandOutput out = TRY(print(domain, "service_probe", target));
  if (!TRY(classify_print(out, target))) return std::optional<ServiceGeneration>{};
  const std::optional<PrintedProcess> running = TRY(parse_print(out.stdout_bytes));
  if (!running) return std::optional<ServiceGeneration>{};
  auto identity = process_start_identity(running->pid);
  // Returning none here would tell service_bootout that there is no old process to wait for.
  if (!identity || !identity->has_value()) {
    return std::unexpected(
        InstallerError::host_step("service_generation", "launchd pid has no readable kernel start identity"));
  }
  return std::optional<ServiceGeneration>{ServiceGeneration{running->program, running->pid, std::move(**identity)}};
}

Result<bool> service_registered(const ConsoleDomain& domain, std::string_view label) {
  const std::string target = service_target(domain, label);
  const os::process::CommandOutput out = TRY(print(domain, "service_probe", target));
  return classify_print(out, target);
}

Result<ServiceEnablement> service_enabled_probe(const ConsoleDomain& domain) {
  // print-disabled takes the domain and not a service, so the parser has to pick the agent's entry
  // out of the list.
  const os::process::CommandOutput out = TRY(run_as_console_user(domain, "service_enabled_probe", domain.layout.launchctl,
                                                             {"print-disabled", domain_target(domain)}, kProbeTimeout));
  if (!out.succeeded()) {
    return std::unexpected(InstallerError::host_step(
        "service_enabled_probe", "launchctl print-disabled failed with exit code " + exit_code_text(out.exit_code()) +
                                     ": " + lossy_trimmed(out.stderr_bytes)));
  }
  return parse_print_disabled(out.stdout_bytes, kAgentLabel);
}

Result<> service_bootout(const ConsoleDomain& domain, const os::fs::PrivateDir& backup, bool& durable_write_failed) {
  // Read before the bootout, because afterwards launchd may no longer name the pid that
  // bootout_wait has to follow.
  const std::optional<ServiceGeneration> old = TRY(service_probe(domain, kAgentLabel));
  // The marker precedes the command so that an interruption between the two still leaves the
  // intent on disk; if it cannot be written, launchd is left unchanged.
  TRY(write_marker_once(backup, kBootoutIntentLeaf, "bootout\n", durable_write_failed));
  TRY(verb(domain, "service_bootout", {"bootout", service_target(domain, kAgentLabel)}));
  return bootout_wait(domain, old);
}

Result<> service_enable(const ConsoleDomain& domain) {
  return verb(domain, "service_rollback_enable", {"enable", service_target(domain, kAgentLabel)});
}

Result<> service_disable(const ConsoleDomain& domain, std::string_view step) {
  return verb(domain, step, {"disable", service_target(domain, kAgentLabel)});
}

Result<> service_bootstrap(const ConsoleDomain& domain, const std::string& plist_path) {
  return verb(domain, "service_rollback_bootstrap", {"bootstrap", domain_target(domain), plist_path});
}

Result<> service_kickstart(const ConsoleDomain& domain) {
  return verb(domain, "service_rollback_kickstart", {"kickstart", service_target(domain, kAgentLabel)});
}

Result<> service_restart(const ConsoleDomain& domain, std::string_view label, std::string_view step) {
  return verb(domain, step, {"kickstart", "-k", service_target(domain, label)});
}

Result<> install_launch_purge(const ConsoleDomain& domain, std::string_view label) {
  const std::string target = service_target(domain, label);
  // Not sent through verb: a failed bootout is no error yet, as the job may simply not be loaded.
  // Its standard error is kept for the final message.
  const os::process::CommandOutput bootout = TRY(run_as_console_user(
      domain, "install_launch_purge_bootout", domain.layout.launchctl, {"bootout", target}, kVerbTimeout));
  if (bootout.succeeded()) return {};

  const auto now = domain.clock.now();
  const auto own = os::process::checked_deadline(now, kPurgeWindow);
  if (!own) return std::unexpected(InstallerError::host_step("transition_deadline", "deadline overflow"));
  const Clock::time_point deadline = domain.transition ? std::min(*own, domain.transition->deadline) : *own;
  while (domain.clock.now() < deadline) {
    const os::process::CommandOutput out = TRY(print(domain, "install_launch_purge_probe", target));
    // Forgotten means success, whatever the bootout said. A print that fails in some other way
    // ends the purge with that error instead of being polled again.
    if (!TRY(classify_print(out, target))) return {};
    domain.clock.sleep_for(std::min<Clock::duration>(kPoll, left(domain, deadline)));
  }
  return std::unexpected(InstallerError::host_step(
      "install_launch_purge",
      "stale install-launch job " + std::string(label) + " survived bootout: " + lossy_trimmed(bootout.stderr_bytes)));
}

}  // namespace halcyra::macos
