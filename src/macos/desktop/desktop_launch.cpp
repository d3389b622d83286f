#include "macos/desktop/desktop_launch.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "plan/paths.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/list_dir.hpp"
#include "os/fs/managed_file.hpp"
#include "os/fs/stale_temporaries.hpp"
#include "macos/desktop/applications_root.hpp"
#include "macos/desktop/bundle_identity.hpp"
#include "macos/desktop/desktop_evidence.hpp"
#include "macos/desktop/host_tool.hpp"
#include "os/process/host_command.hpp"
#include "macos/launchd/launchctl.hpp"
#include "macos/launchd/launchctl_print.hpp"
#include "macos/launchd/plist_text.hpp"
#include "macos/launchd/service_generation.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::macos::desktop {

using namespace std::chrono_literals;

namespace {

constexpr auto kPoll = 100ms;

InstallerError step_error(std::string_view step, std::string m) {
  return InstallerError::host_step(std::string(step), std::move(m));
}

Result<> check_generation(std::string_view generation) {
  if (is_transaction_generation(generation)) return {};
  return std::unexpected(step_error("desktop_launch_job", "transaction generation is not a canonical SHA256 identity"));
}

std::string label_of(std::string_view generation) { return std::string(kInstallLaunchPrefix) + std::string(generation); }

std::string executable_of(const LaunchHost& h, std::string_view executable) {
  return h.desktop.canonical_path() + "/Contents/MacOS/" + std::string(executable);
}

std::string plist_path(const LaunchHost& h, std::string_view label) {
  return h.home.path + "/.halcyra/install-launch/" + std::string(label) + ".plist";
}

// The launch deadline and the budget its timeout reports.
struct LaunchDeadline {
  Clock::time_point at;
  std::uint64_t budget_ms = 6000;
};

Result<LaunchDeadline> launch_deadline(const LaunchHost& h) {
  const auto now = h.domain.clock.now();
  const auto own = os::process::checked_deadline(now, 6000ms);
  if (!own) return std::unexpected(step_error("transition_deadline", "deadline overflow"));
  if (h.domain.transition) {
    return LaunchDeadline{std::min(*own, h.domain.transition->deadline),
                          static_cast<std::uint64_t>(h.domain.transition->budget.count())};
  }
  return LaunchDeadline{*own, 6000};
}

// The launch window as the deadline of the commands run inside it: each gets what is left of the
// window, not its own longer timeout (a `launchctl print` of 2 s, an `lsof` of 60 s). The window's
// end is carried over from the host's clock to the runner's by what is left of it.
std::optional<os::process::TransitionDeadline> window_of(const LaunchHost& h, const LaunchDeadline& d) {
  const auto left = std::max<Clock::duration>(d.at - h.domain.clock.now(), Clock::duration::zero());
  return os::process::TransitionDeadline{Clock::now() + left, std::chrono::milliseconds(d.budget_ms)};
}

// Sleeps the smaller of the poll interval and the time left; false when the deadline has passed.
bool wait_poll(const LaunchHost& h, const LaunchDeadline& d) {
  const auto now = h.domain.clock.now();
  if (now >= d.at) return false;
  h.domain.clock.sleep_for(std::min<Clock::duration>(kPoll, d.at - now));
  return h.domain.clock.now() < d.at;
}

struct PrintedJob {
  bool registered = false;
  std::optional<PrintedProcess> running;
};

Result<PrintedJob> print_job(const LaunchHost& h, std::string_view step, const std::string& target) {
  auto out = TRY(run_as_console_user(h.domain, step, h.domain.layout.launchctl, {"print", target}, 2s));
  const bool registered = TRY(classify_print(out, target));
  if (!registered) return PrintedJob{};
  auto running = TRY(parse_print(base::lossy_utf8(out.stdout_bytes)));
  return PrintedJob{true, running};
}

Result<std::optional<DesktopLaunchProvisionalReceipt>> read_receipt(const os::fs::PrivateDir& backup,
                                                                   std::string_view step, std::string_view what) {
  if (!TRY(os::fs::private_leaf_exists(backup, kProvisionalReceiptLeaf))) return std::nullopt;
  auto text = os::fs::private_leaf_read(backup, kProvisionalReceiptLeaf, os::fs::LeafMode::data);
  if (!text) return std::unexpected(step_error(step, std::string(what) + text.error().message()));
  auto parsed = parse_provisional_receipt(*text);
  if (!parsed) return std::unexpected(step_error(step, std::string(what) + parsed.error().text));
  return *parsed;
}

Result<> write_receipt(const os::fs::PrivateDir& backup, const DesktopLaunchProvisionalReceipt& r) {
  return os::fs::private_leaf_write(backup, kProvisionalReceiptLeaf, provisional_receipt_text(r), os::fs::LeafMode::data);
}

}  // namespace

std::string install_launch_plist(std::string_view label, std::string_view executable) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n";
  text += "<key>Label</key><string>" + xml_escape(label) + "</string>\n";
  text += "<key>ProgramArguments</key><array><string>" + xml_escape(base::lossy_utf8(executable)) +
          "</string></array>\n";
  text += "<key>RunAtLoad</key><true/><key>KeepAlive</key><false/>\n";
  text += "</dict></plist>\n";
  return text;
}

std::string decode_lsof_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        base::is_hex_digits(text.substr(i + 2, 2), 2)) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool lsof_lists_path(std::string_view output, std::string_view path) {
  std::size_t pos = 0;
  while (pos < output.size()) {
    const std::size_t end = std::min(output.find('\n', pos), output.size());
    const std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with('n') && plan::same_path_components(decode_lsof_escapes(line.substr(1)), path)) return true;
  }
  return false;
}

DesktopGenerationProbe probe_desktop_generation(const LaunchHost& h, std::int32_t pid, std::string_view executable,
                                                std::string_view bundle_identifier, std::string_view generation) {
  using P = DesktopGenerationProbe;
  // Bounded by the deadline the caller runs in (the launch window inside the launch loop), never
  // by lsof's own minute alone.
  auto listed = [&]() -> Result<os::process::CommandOutput> {
    const std::string& lsof = h.desktop.layout.lsof;
    auto out = TRY(os::process::run_host_command(h.domain.transition, "desktop_process_path_probe", lsof,
                                                 {"-a", "-p", std::to_string(pid), "-d", "txt", "-Fn"}, 60s));
    if (!out.succeeded()) {
      return std::unexpected(InstallerError::host_step("desktop_process_path_probe", exited_message(lsof, out)));
    }
    return out;
  }();
  bool matched = false;
  bool identity_unreadable = false;
  if (listed && lsof_lists_path(listed->stdout_bytes, executable)) {
    matched = true;
    auto start = process_start_identity(pid);
    if (start && *start) {
      return P{P::Exact{DesktopLaunchReceipt{std::string(generation), static_cast<std::uint32_t>(pid), **start,
                                             std::string(executable), std::string(bundle_identifier)}}};
    }
    identity_unreadable = true;
  }
  if (pid <= 0) return P{P::NotRunning{}};
  const int err = ::kill(pid, 0) == 0 ? 0 : errno;
  if (err == ESRCH) return P{P::NotRunning{}};
  if (err != 0 && err != EPERM) {
    return P{P::Indeterminate{"Desktop pid-existence probe failed: " + base::os_error_text(err)}};
  }
  // lsof has nothing to list for a process that is gone; only a live pid makes its failure matter.
  // A process that has exited but is not reaped yet still answers kill(pid, 0), and lsof fails on
  // it: it is not running either.
  if (!listed) {
    const auto state = os::sys::process_group_state(pid);
    if ((!state && state.error() == ESRCH) || (state && state->zombie)) return P{P::NotRunning{}};
    return P{P::Indeterminate{"Desktop process-path probe failed: " + listed.error().message()}};
  }
  if (matched && identity_unreadable) {
    return P{P::Indeterminate{"recorded pid is alive but its start identity is unavailable"}};
  }
  return P{P::Indeterminate{"recorded pid is alive but does not map to the exact Desktop executable"}};
}

DesktopGenerationProbe desktop_launch_generation_check(const LaunchHost& h, const DesktopInstallIdentity& identity,
                                                       const DesktopLaunchReceipt& r) {
  using P = DesktopGenerationProbe;
  if (r.bundle_identifier != identity.bundle_identifier) {
    return P{P::Indeterminate{"receipt bundle identifier does not match the installed Desktop"}};
  }
  const std::string e = executable_of(h, identity.executable);
  if (!plan::same_path_components(r.executable_path, e)) {
    return P{P::Indeterminate{"receipt executable is not the canonical installed Desktop executable"}};
  }
  return probe_desktop_generation(h, static_cast<std::int32_t>(r.pid), e, r.bundle_identifier, r.transaction_generation);
}

namespace {

constexpr const char* kPurgedFolders[] = {".halcyra/install-launch", "Library/LaunchAgents"};

// A run cut inside the purge's removal of an earlier install's property list can leave the removal's
// empty placeholder beside it, before any receipt of this run exists. Such a rollback has nothing of
// launchd's to undo, yet the placeholder is this program's own litter: sweep it (only names of this
// program's temporaries whose writer is gone). The earlier property list stays for the next purge.
void sweep_purge_temporaries(const LaunchHost& h) {
  for (const char* relative : kPurgedFolders) {
    auto walked = os::fs::secure_walk_existing(h.home, h.home.path + "/" + relative + "/x");
    if (walked && *walked) os::fs::remove_stale_temporaries((*walked)->parent.get(), h.home.uid);
  }
}

}  // namespace

Result<> purge_install_launch_jobs(const LaunchHost& h) {
  constexpr const char* kStep = "install_launch_purge";
  auto listed = TRY(run_as_console_user(h.domain, "install_launch_purge_list", h.domain.layout.launchctl, {"list"}, 5s));
  if (!listed.succeeded()) return std::unexpected(step_error(kStep, "launchctl list failed: " + tool_text(listed.stderr_bytes)));
  const std::string text = base::lossy_utf8(listed.stdout_bytes);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = std::string_view(text).substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    const std::size_t ws = line.find_last_of(" \t");
    const std::string_view last = ws == std::string_view::npos ? line : line.substr(ws + 1);
    if (is_install_launch_label(last)) TRY(install_launch_purge(h.domain, last));
  }
  for (const char* relative : kPurgedFolders) {
    const std::string dir = h.home.path + "/" + relative;
    if (!TRY(os::fs::secure_exists(h.home, dir))) continue;
    TRY(validate_applications_path(dir, h.home.path));
    auto walked = TRY(os::fs::secure_walk(h.home, dir + "/x", false));
    auto names = os::fs::list_dir_at(walked.parent.get());
    if (!names) return std::unexpected(InstallerError::io(dir, names.error()));
    for (const auto& n : *names) {
      if (base::is_utf8(n) && is_install_launch_plist_name(n)) TRY(os::fs::secure_remove(h.home, dir + "/" + n));
    }
  }
  return {};
}

Result<DesktopLaunchReceipt> desktop_launch(const LaunchHost& h, const DesktopInstallIdentity& identity,
                                            const os::fs::PrivateDir& backup, std::string_view generation) {
  TRY(os::fs::secure_validate(h.home, h.home.path + "/.halcyra/installed-via-halcyra.json", 0600));
  // The shared LaunchAgent is retired by the service takeover (its definition is archived), so on a
  // fresh or upgraded host it is normally gone by now: it is checked only when it is still there.
  const std::string agent_plist = h.home.path + "/Library/LaunchAgents/ai.halcyra.agentd.plist";
  if (TRY(os::fs::secure_exists(h.home, agent_plist))) TRY(os::fs::secure_validate(h.home, agent_plist, 0600));
  // The identity is computed over a bundle validated in full first (tree, owner, signature verdicts).
  const std::string canonical = h.desktop.canonical_path();
  if (TRY(compute_desktop_identity(h.desktop, canonical)) != identity) {
    return std::unexpected(step_error("desktop_launch_identity", "canonical Desktop identity changed before launch"));
  }
  const std::string e = executable_of(h, identity.executable);
  if (!base::is_utf8(e)) {
    return std::unexpected(step_error("desktop_launch", "installed Desktop executable path is not valid UTF-8"));
  }
  TRY(check_generation(generation));
  const std::string label = label_of(generation);
  TRY(purge_install_launch_jobs(h));
  // The receipt is durable before the job's property list exists: a run cut between the two leaves a
  // receipt, whose rollback purges the list, never a list that no rollback knows of.
  DesktopLaunchProvisionalReceipt receipt{std::string(generation), label, std::nullopt, std::nullopt, e,
                                          identity.bundle_identifier};
  TRY(write_receipt(backup, receipt));
  TRY(os::fs::secure_mkdir(h.home, h.home.path + "/.halcyra/install-launch"));
  const std::string plist = plist_path(h, label);
  TRY(os::fs::secure_atomic_write(h.home, plist, install_launch_plist(label, e), 0600));
  auto boot = TRY(run_as_console_user(h.domain, "desktop_launch_bootstrap", h.domain.layout.launchctl,
                                      {"bootstrap", domain_target(h.domain), plist}, 5s));
  if (!boot.succeeded()) return std::unexpected(step_error("desktop_launch", tool_text(boot.stderr_bytes)));

  const LaunchDeadline deadline = TRY(launch_deadline(h));
  const auto window = window_of(h, deadline);
  const ConsoleDomain in_window{h.domain.layout, h.domain.user, window, h.domain.clock};
  const LaunchHost hw{h.desktop, in_window, h.home};
  const std::string target = service_target(h.domain, label);
  const auto timeout = [&] { return std::unexpected(InstallerError::host_step_timeout("desktop_launch", deadline.budget_ms)); };
  for (;;) {
    if (h.domain.clock.now() >= deadline.at) return timeout();
    auto printed = print_job(hw, "desktop_launch_job_probe", target);
    // A print cut short by the end of the window is the launch's own timeout.
    if (!printed && printed.error().as<errors::kinds::HostStepTimeout>() != nullptr) return timeout();
    const PrintedJob job = TRY(std::move(printed));
    if (job.running) {
      if (!plan::same_path_components(job.running->program, e)) {
        return std::unexpected(step_error("desktop_launch_job", "prepared launchd job does not execute the canonical Desktop"));
      }
      auto start = process_start_identity(job.running->pid);
      if (start && *start) {
        // Written once per process generation seen, not once per poll: the same generation is
        // already durable, and the number of durable writes stays that of the generations.
        const auto pid = static_cast<std::uint32_t>(job.running->pid);
        if (receipt.pid != pid || receipt.start_identity != **start) {
          receipt.pid = pid;
          receipt.start_identity = **start;
          TRY(write_receipt(backup, receipt));
        }
        auto probe = probe_desktop_generation(hw, job.running->pid, e, identity.bundle_identifier, generation);
        if (auto* exact = std::get_if<DesktopGenerationProbe::Exact>(&probe.value)) return exact->receipt;
      }
    }
    if (!wait_poll(h, deadline)) return timeout();
  }
}

Result<LaunchRecoveryOutcome> desktop_launch_recovery_probe(const LaunchHost& h, const DesktopInstallIdentity& identity,
                                                            const os::fs::PrivateDir& backup, std::string_view generation) {
  using O = LaunchRecoveryOutcome;
  const auto undecided = [](std::string m) { return O{O::Undecided{std::move(m)}}; };
  if (!TRY(os::fs::private_leaf_exists(backup, kProvisionalReceiptLeaf))) {
    TRY(check_generation(generation));
    const std::string target = service_target(h.domain, label_of(generation));
    auto out = run_as_console_user(h.domain, "desktop_launch_recovery_probe", h.domain.layout.launchctl,
                                   {"print", target}, 2s);
    if (!out) return undecided("transaction-bound Desktop job probe failed without a durable receipt: " + out.error().message());
    auto registered = classify_print(*out, target);
    if (!registered) {
      return undecided("transaction-bound Desktop job state is indeterminate without a durable receipt: " +
                       registered.error().message());
    }
    if (!*registered) return O{O::NotStarted{}};
    return undecided("transaction-bound Desktop job is loaded without durable launch authority");
  }
  auto text = os::fs::private_leaf_read(backup, kProvisionalReceiptLeaf, os::fs::LeafMode::data);
  if (!text) return undecided("invalid durable provisional receipt: " + text.error().message());
  auto r = parse_provisional_receipt(*text);
  if (!r) return undecided("invalid durable provisional receipt: " + r.error().text);
  TRY(check_generation(generation));
  if (r->transaction_generation != generation || r->job_identity != label_of(generation) ||
      !plan::same_path_components(r->executable_path, executable_of(h, identity.executable)) ||
      r->bundle_identifier != identity.bundle_identifier) {
    return undecided("durable provisional receipt does not match this transaction");
  }
  if (!r->start_identity) return O{O::PreparedJob{r->transaction_generation}};
  if (!r->pid) return undecided("durable provisional start identity exists without a pid");
  const DesktopLaunchReceipt recorded{r->transaction_generation, *r->pid, *r->start_identity, r->executable_path,
                                      r->bundle_identifier};
  auto probe = desktop_launch_generation_check(h, identity, recorded);
  if (auto* exact = std::get_if<DesktopGenerationProbe::Exact>(&probe.value)) {
    if (exact->receipt.pid == recorded.pid && exact->receipt.start_identity == recorded.start_identity) {
      return O{O::Started{exact->receipt}};
    }
    return undecided("durable provisional pid belongs to another process generation");
  }
  if (std::holds_alternative<DesktopGenerationProbe::NotRunning>(probe.value)) {
    return O{O::PreparedJob{r->transaction_generation}};
  }
  return undecided("durable provisional Desktop generation is indeterminate: " +
                   std::get<DesktopGenerationProbe::Indeterminate>(probe.value).message);
}

namespace {

constexpr const char* kRollbackStep = "desktop_launch_rollback";

Result<> bootout_exact_generation(const LaunchHost& h, const DesktopLaunchProvisionalReceipt& r,
                                  const LaunchDeadline& deadline) {
  const auto fail = [](std::string m) { return std::unexpected(step_error(kRollbackStep, std::move(m))); };
  const auto timeout = [&] { return std::unexpected(InstallerError::host_step_timeout(kRollbackStep, deadline.budget_ms)); };
  if (h.domain.clock.now() >= deadline.at) return timeout();
  const bool has_pid = r.pid && *r.pid != 0;
  if (has_pid != r.start_identity.has_value()) return fail("durable Desktop launch authority has an incomplete generation");
  const bool exact = has_pid;
  const std::string target = service_target(h.domain, r.job_identity);
  auto printed = print_job(h, "desktop_launch_job_generation", target);
  if (!printed) return fail("live launchd generation is indeterminate: " + printed.error().message());
  if (!printed->running) {
    if (!exact) return {};
    auto start = process_start_identity(static_cast<pid_t>(*r.pid));
    if (!start) return fail("exact Desktop generation is indeterminate: " + describe(start.error()));
    if (*start && **start == *r.start_identity) return fail("exact Desktop generation is alive without its launchd label");
    return {};
  }
  const PrintedProcess live = *printed->running;
  auto live_start = process_start_identity(live.pid);
  if (!live_start) return fail("live launchd generation is indeterminate: " + describe(live_start.error()));
  if (!*live_start) {
    return std::unexpected(step_error("desktop_launch_job_generation",
                                      "launchd reported a positive pid that disappeared during generation binding"));
  }
  if (!exact) return fail("launchd label is live without durable exact kill authority");
  if (static_cast<std::uint32_t>(live.pid) != *r.pid || **live_start != *r.start_identity ||
      !plan::same_path_components(live.program, r.executable_path)) {
    return fail("replacement generation does not match durable Desktop launch authority");
  }
  auto out = TRY(run_as_console_user(h.domain, "desktop_launch_job_bootout", h.domain.layout.launchctl,
                                     {"bootout", target}, 5s));
  if (!out.succeeded()) return fail("exact launchd generation bootout failed: " + tool_text(out.stderr_bytes));
  for (;;) {
    if (h.domain.clock.now() >= deadline.at) return timeout();
    auto start = process_start_identity(static_cast<pid_t>(*r.pid));
    if (!start) return fail("post-bootout Desktop generation is indeterminate: " + describe(start.error()));
    if (!*start || **start != *r.start_identity) return {};
    if (!wait_poll(h, deadline)) return timeout();
  }
}

// A run killed between the bootstrap and the receipt's rewrite leaves this transaction's label
// running with job-only authority, and launchd keeps the app running: refusing to stop it would
// fail every later run until the user quits the app. The label and its property list are this
// transaction's own (the receipt was durable before the bootstrap), so the process launchd runs
// under it is bound to the receipt when, and only when, launchd's program is E and the process maps
// to E with a readable start identity. The bound receipt is durable before anything is stopped: a
// kill after this write leaves exact authority for the next run, a kill before it this same state.
// Anything else keeps the receipt as it is and meets the documented refusal.
Result<DesktopLaunchProvisionalReceipt> bind_live_generation(const LaunchHost& h, const os::fs::PrivateDir& backup,
                                                             DesktopLaunchProvisionalReceipt r) {
  if ((r.pid && *r.pid != 0) || r.start_identity) return r;
  auto printed = print_job(h, "desktop_launch_job_generation", service_target(h.domain, r.job_identity));
  if (!printed || !printed->running || !plan::same_path_components(printed->running->program, r.executable_path)) {
    return r;
  }
  const auto probe = probe_desktop_generation(h, printed->running->pid, r.executable_path, r.bundle_identifier,
                                              r.transaction_generation);
  const auto* exact = std::get_if<DesktopGenerationProbe::Exact>(&probe.value);
  if (!exact) return r;
  r.pid = exact->receipt.pid;
  r.start_identity = exact->receipt.start_identity;
  TRY(write_receipt(backup, r));
  return r;
}

}  // namespace

Result<> desktop_launch_rollback(const LaunchHost& h, const std::optional<DesktopLaunchReceipt>& given,
                                 const os::fs::PrivateDir& backup, std::string_view generation) {
  const auto r = TRY(read_receipt(backup, kRollbackStep, "invalid prepared Desktop launch job: "));
  if (!r) {
    sweep_purge_temporaries(h);
    return {};
  }
  TRY(check_generation(generation));
  const std::string label = label_of(generation);
  // The bundle this transaction installed, as it recorded it durably before publishing: the bundle
  // in place belongs to its user, who may have changed it since (a file added breaks its seal), and
  // an identity taken of it now would stop the rollback for good. The launched process itself is
  // bound below by its pid and start identity.
  const DesktopInstallIdentity current =
      TRY(evidence_exists(backup, evidence::kExpectedIdentity))
          ? TRY(read_expected_identity(backup, kRollbackStep))
          : TRY(compute_desktop_identity(h.desktop, h.desktop.canonical_path()));
  const std::string_view recorded_exe = r->executable_path;
  const std::size_t slash = recorded_exe.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? recorded_exe : recorded_exe.substr(slash + 1);
  if (file.empty()) return std::unexpected(step_error(kRollbackStep, "missing executable"));
  const std::string e = executable_of(h, file);
  bool matches = r->transaction_generation == generation && r->job_identity == label &&
                 plan::same_path_components(r->executable_path, e) && r->bundle_identifier == current.bundle_identifier;
  if (given) {
    matches = matches && r->pid && r->start_identity && *r->pid == given->pid && *r->start_identity == given->start_identity;
  }
  if (!matches) return std::unexpected(step_error(kRollbackStep, "prepared Desktop launch authority does not match this transaction"));
  const LaunchDeadline deadline = TRY(launch_deadline(h));
  const auto window = window_of(h, deadline);
  const ConsoleDomain in_window{h.domain.layout, h.domain.user, window, h.domain.clock};
  const LaunchHost hw{h.desktop, in_window, h.home};
  const DesktopLaunchProvisionalReceipt authority = TRY(bind_live_generation(hw, backup, *r));
  TRY(bootout_exact_generation(hw, authority, deadline));
  return purge_install_launch_jobs(h);
}

}  // namespace halcyra::macos::desktop
