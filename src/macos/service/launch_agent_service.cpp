/*
 * Retires the old launchd agent during an install and brings it back on rollback, using durable
 * markers to tell how far an earlier run got. An install checks and bootstraps the binary,
 * snapshots the old plist and launchd state, prepares the runtime switch and only then takes over.
 * A rollback undoes an adopted runtime first, then compares the live state with the snapshot and
 * restores plist, loading and enablement. Failed marker writes raise a flag reached through the
 * scope, and service_rollback reports failure while it is set, even if the reconciliation itself
 * succeeded.
 */
#include "macos/service/launch_agent_service.hpp"



#include "plan/paths.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/managed_file.hpp"
#include "macos/console/command_text.hpp"
#include "macos/service/health_check.hpp"
#include "macos/launchd/launchctl.hpp"
#include "macos/service/runtime_retirement.hpp"
#include "macos/service/wisp_runtime.hpp"
#include "os/process/host_command.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;

// service_install creates these in the listed order, so a parent such as .local has to stand
// before .local/bin.
constexpr const char* kManagedDirs[] = {
    ".local", ".local/bin", ".halcyra", ".halcyra/logs", "Library/LaunchAgents", "Library/Application Support/Halcyra",
    "Library/Application Support/Halcyra/Halcyra"};

// Whether anything is at a path of the home, walked from the home by descriptor.
Result<bool> present(const ServiceScope& scope, const std::string& path) {
  return os::fs::secure_exists(scope.home, path);
}

Result<bool> disabled(const ConsoleDomain& d) { return TRY(service_enabled_probe(d)) == ServiceEnablement::disabled; }

Result<> codesign_verify(const ServiceScope& scope, const std::string& agentd) {
  const ConsoleDomain& d = scope.domain;
  const os::process::CommandOutput out = TRY(os::process::run_host_command(
      d.transition, "agentd_codesign", d.layout.codesign, {"--verify", "--strict", agentd}, 60000ms));
  if (!out.succeeded()) {
    return std::unexpected(InstallerError::host_step(
        "agentd_codesign", d.layout.codesign + " exited " + exit_code_text(out.exit_code()) + ": " +
                               lossy_trimmed(out.stderr_bytes)));
  }
  return {};
}

Result<> reconcile(const ServiceScope& scope, const std::string& agentd, const os::fs::PrivateDir& dir) {
  // A missing binary does not stop the rollback, but one that is present must pass validation
  // before anything is undone.
  if (TRY(present(scope, agentd))) TRY(os::fs::secure_validate(scope.home, agentd, 0755));
  // This runs before the takeover state is read, since a state of None returns just below. It also
  // reverses the takeover, which activates the runtime after the old job is out.
  if (TRY(os::fs::private_leaf_exists(dir, leaf::kTransition))) TRY(adopted_runtime_rollback(scope, dir));
  const TakeoverState state = TRY(takeover_state(dir));
  if (state == TakeoverState::None) return {};
  const LaunchAgentBackup backup = TRY(backup_record(dir));
  const ConsoleDomain& d = scope.domain;
  const bool loaded = TRY(service_registered(d, kAgentLabel));
  const bool is_disabled = TRY(disabled(d));
  const bool unchanged = TRY(launch_agent_matches_backup(scope, dir));
  const bool bootout_intent = TRY(os::fs::private_leaf_exists(dir, leaf::kBootoutIntent));
  // The intent was written but nothing else happened, so there is nothing to undo. A bootout
  // intent rules this shortcut out even if the live state still matches, because a bootout may
  // have been started. A completed takeover never takes it.
  if (state == TakeoverState::Incomplete && loaded == backup.was_loaded && is_disabled == backup.was_disabled &&
      unchanged && !bootout_intent) {
    return {};
  }
  // The running job goes before its plist is replaced, so the bootstrap below loads the restored
  // file.
  if (loaded) TRY(service_bootout(d, dir, scope.durable_write_failed));
  const std::string plist = scope.plist_path();
  if (!backup.plist_present) {
    // There was no plist before the takeover, so restoring means that nothing is left at the name.
    TRY(os::fs::secure_remove(scope.home, plist));
  } else {
    const std::string bytes = TRY(os::fs::private_leaf_read(dir, leaf::kPrevious, os::fs::LeafMode::data));
    const std::uint32_t mode = TRY(parse_saved_mode(TRY(os::fs::private_leaf_read(dir, leaf::kPreviousMode, os::fs::LeafMode::data))));
    // Put back whatever the user left at the name: their FIFO or link there is moved aside.
    const std::optional<os::fs::MovedAside> moved = TRY(os::fs::secure_reclaim_write(scope.home, plist, bytes, mode));
    if (moved && scope.report) scope.report(os::fs::moved_aside_line(*moved));
  }
  if (backup.was_loaded) {
    // launchd refuses to bootstrap a disabled label, so it is enabled first even if it was
    // disabled before. The disabled state is put back after the start, which leaves the running
    // job alone.
    TRY(service_enable(d));
    TRY(service_bootstrap(d, plist));
    TRY(service_kickstart(d));
    if (backup.was_disabled) TRY(service_disable(d, "service_rollback_disable"));
    TRY(restored_health_check(d, scope.home, scope.agentd_path()));
  } else if (backup.was_disabled) {
    TRY(service_disable(d, "service_rollback_disable"));
  } else if (backup.plist_present || is_disabled) {
    // The takeover disabled the label; an old agent that was enabled gets its enablement back even
    // when it had no plist, so the disabled database ends as it was before.
    TRY(service_enable(d));
  }
  return {};
}

}  // namespace

Result<> launch_agent_backup(const ServiceScope& scope, const os::fs::PrivateDir& dir, const std::optional<OldPlist>& old) {
  // A complete backup is kept as it is. Taking it again after a takeover would record the retired
  // state as the old one, and a rollback would then restore the wrong thing.
  if (TRY(os::fs::private_leaf_exists(dir, leaf::kBackupComplete))) return {};
  const ConsoleDomain& d = scope.domain;
  bool& failed = scope.durable_write_failed;
  const bool loaded = TRY(service_registered(d, kAgentLabel));
  const bool is_disabled = TRY(disabled(d));
  // A backup cut short by a kill or a power cut changed nothing on the host: the takeover starts only
  // after "backup-complete". Its leaves record nothing but the moment it was cut, so they are removed
  // and the snapshot is taken again from the live state; refusing them would fail every later run.
  // A kill during the removal leaves this same state.
  for (const std::string_view name : kBackupLeaves) {
    TRY(os::fs::remove_transaction_tree(dir.fd.get(), name, dir.leaf_path(name)));
  }
  if (old) {
    // These are the two modes parse_saved_mode accepts, so any other is refused now and not during
    // a rollback.
    if (old->mode != 0600 && old->mode != 0644) {
      return std::unexpected(
          InstallerError::host_step("service_backup", "unsupported LaunchAgent mode " + os::fs::octal4(old->mode)));
    }
    TRY(write_marker(dir, leaf::kPrevious, old->bytes, failed));
    TRY(write_marker(dir, leaf::kPreviousMode, os::fs::octal4(old->mode) + "\n", failed));
  } else {
    // Once booted out, such a job could not be loaded again, so the install stops while it is
    // still running.
    if (loaded) {
      return std::unexpected(
          InstallerError::host_step("service_backup", "loaded canonical LaunchAgent has no restorable manifest"));
    }
    TRY(write_marker(dir, leaf::kWasAbsent, "absent\n", failed));
  }
  TRY(loaded ? write_marker(dir, leaf::kWasLoaded, "loaded\n", failed)
             : write_marker(dir, leaf::kWasUnloaded, "unloaded\n", failed));
  TRY(is_disabled ? write_marker(dir, leaf::kWasDisabled, "disabled\n", failed)
                  : write_marker(dir, leaf::kWasEnabled, "enabled\n", failed));
  // Written last, because its presence tells every reader that the other leaves are finished. A
  // kill before this point leaves a partial set, which the next backup clears and takes anew.
  TRY(write_marker(dir, leaf::kBackupComplete, "complete\n", failed));
  // The record is read back through the reader a rollback uses, so a set it would refuse stops the
  // install before the takeover.
  TRY(backup_record(dir));
  return {};
}

Result<bool> launch_agent_matches_backup(const ServiceScope& scope, const os::fs::PrivateDir& dir) {
  const std::string plist = scope.plist_path();
  // With no saved plist, the state matches only if nothing is at the path now.
  if (!TRY(os::fs::private_leaf_exists(dir, leaf::kPrevious))) return !TRY(present(scope, plist));
  const std::string bytes = TRY(os::fs::private_leaf_read(dir, leaf::kPrevious, os::fs::LeafMode::data));
  const std::uint32_t mode = TRY(parse_saved_mode(TRY(os::fs::private_leaf_read(dir, leaf::kPreviousMode, os::fs::LeafMode::data))));
  if (!TRY(present(scope, plist))) return false;
  // What the user put there instead of a file of theirs (a FIFO, a link, a second name) is not the
  // backup: the rollback then puts the backup back. The folders on the way are still walked.
  auto current = os::fs::secure_read(scope.home, plist, os::fs::kMaxPlistBytes);
  if (!current) {
    // These failures are taken as "differs", so the caller goes on to restore the backup; any
    // other error is passed up.
    if (current.error().step() == "secure_file" || current.error().kind() == errors::ErrorKind::Io) return false;
    return std::unexpected(std::move(current).error());
  }
  // The mode is read only if the bytes agree. The same contents saved as 0600 but now 0644 do not
  // match.
  return *current == bytes && TRY(os::fs::secure_mode(scope.home, plist)) == mode;
}

Result<> launch_agent_takeover(const ServiceScope& scope, const os::fs::PrivateDir& dir, bool switch_in_play) {
  if (!TRY(os::fs::private_leaf_exists(dir, leaf::kBackupComplete))) {
    return std::unexpected(InstallerError::host_step("service_takeover_metadata", "service backup metadata is not complete"));
  }
  const LaunchAgentBackup backup = TRY(backup_record(dir));
  const TakeoverState state = TRY(takeover_state(dir));
  const ConsoleDomain& d = scope.domain;
  bool& failed = scope.durable_write_failed;
  // Going forward from here would be a guess, since the markers do not say which of the steps
  // after the intent took effect.
  if (state == TakeoverState::Incomplete) {
    return std::unexpected(InstallerError::host_step("service_takeover_resume",
                                                     "incomplete service takeover requires rollback reconciliation"));
  }
  // A repeated run after a finished takeover. The snapshot comparison is skipped because the live
  // state is expected to differ by now, and a job that has been loaded again is booted out.
  if (state == TakeoverState::Complete) {
    if (TRY(service_registered(d, kAgentLabel))) TRY(service_bootout(d, dir, failed));
  } else {
    const bool loaded = TRY(service_registered(d, kAgentLabel));
    const bool is_disabled = TRY(disabled(d));
    // If the state moved since the snapshot, a later rollback would restore something other than
    // what the user last had, so nothing is changed.
    if (loaded != backup.was_loaded || is_disabled != backup.was_disabled) {
      return std::unexpected(InstallerError::host_step(
          "service_takeover_race", "LaunchAgent loaded or enabled state changed after the durable backup snapshot"));
    }
    // The intent must be durable before the first change: a kill after the bootout then reads as
    // Incomplete and leads to a rollback.
    TRY(write_marker(dir, leaf::kTakeoverIntent, "intent\n", failed));
    if (loaded) TRY(service_bootout(d, dir, failed));
    TRY(write_marker(dir, leaf::kTakeoverComplete, "complete\n", failed));
  }
  // Activation waits until the old job is out, and it also runs when a completed takeover is
  // repeated.
  if (switch_in_play) TRY(adopted_runtime_activate(scope, dir));
  // Disabling the label keeps launchd from loading the old agent again, for example at the next
  // login.
  TRY(service_disable(d, "service_retirement_disable"));
  TRY(service_retirement(scope, scope.plist_path(), dir));
  return write_marker(dir, leaf::kRetirementComplete, "complete\n", failed);
}

Result<> service_install(const ServiceScope& scope, const std::string& agentd_path, const os::fs::PrivateDir& dir) {
  const std::string agentd = scope.agentd_path();
  if (!plan::same_path_components(agentd_path, agentd)) {
    return std::unexpected(InstallerError::host_step("service_install", "agentd path " + agentd_path + " is not canonical"));
  }
  for (const char* relative : kManagedDirs) TRY(os::fs::secure_mkdir(scope.home, scope.home.path + "/" + relative));
  TRY(os::fs::secure_validate(scope.home, agentd, 0755));
  // The signature is verified before the next step executes the binary.
  TRY(codesign_verify(scope, agentd));
  TRY(run_expect_success(scope.domain, "agentd_bootstrap", agentd, {"bootstrap", "--publisher", "integrated-pkg", "--json"},
                         60000ms));
  const std::string plist = scope.plist_path();
  // Left empty when nothing is at the path, which the backup records as was-absent.
  std::optional<OldPlist> old;
  if (TRY(present(scope, plist))) {
    old = OldPlist{TRY(os::fs::secure_read(scope.home, plist, os::fs::kMaxPlistBytes)), TRY(os::fs::secure_mode(scope.home, plist))};
  }
  TRY(launch_agent_backup(scope, dir, old));
  // Preparation follows the completed backup, and its answer decides whether the takeover
  // activates the runtime.
  const bool switch_in_play = TRY(adopted_runtime_prepare(scope, dir));
  return launch_agent_takeover(scope, dir, switch_in_play);
}

Result<> service_rollback(const ServiceScope& scope, const std::string& agentd_path, const os::fs::PrivateDir& dir) {
  Result<> outcome = reconcile(scope, agentd_path, dir);
  // The flag is read after reconcile, so failed writes during the rollback count as well as
  // earlier ones recorded in it.
  if (!scope.durable_write_failed) return outcome;
  if (outcome) {
    return std::unexpected(InstallerError::host_step("service_rollback_durability",
                                                     "a durable service-state write failed; recovery evidence was retained"));
  }
  return std::unexpected(InstallerError::host_step(
      "service_rollback_durability",
      "a durable service-state write failed and rollback reconciliation failed: " + outcome.error().message()));
}

}  // namespace halcyra::macos
