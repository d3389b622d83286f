#include "transaction/executor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/path.hpp"
#include "base/sha256.hpp"
#include "download/artifact_checks.hpp"
#include "errors/invariant.hpp"
#include "os/fs/fs_util.hpp"
#include "transaction/artifact_passes.hpp"
#include "transaction/installed_via_trust.hpp"
#include "transaction/journal/journal.hpp"
#include "transaction/journal/journal_transitions.hpp"
#include "transaction/journal/journal_validate.hpp"
#include "transaction/rollback.hpp"
#include "transaction/signed_artifacts.hpp"
#include "transaction/transaction_root.hpp"

namespace halcyra::transaction {
namespace {

using os::fs::LeafMode;
using plan::StepAction;

// One transaction in progress: the plan it executes, the opened directory and the journal as last
// persisted (or about to be).
struct Run {
  plan::Plan& plan;
  const ExecutionContext& ctx;
  PrivateDir dir;
  TransactionJournal journal;
  ArtifactMap expected;
  // The identity desktop_install took of the Desktop in place when it published it in this process.
  std::optional<DesktopInstallIdentity> desktop_published;

  InstallPlatform& platform() const { return ctx.platform; }
  Result<> persist() const { return persist_journal(dir, journal); }
  Result<bool> mark_attempted(bool TransactionJournal::*attempted) {
    return transaction::mark_attempted(dir, journal, attempted);
  }
  bool planned(std::initializer_list<plan::StepAction> actions) const {
    return std::any_of(actions.begin(), actions.end(), [&](plan::StepAction a) {
      return std::find(journal.planned_actions.begin(), journal.planned_actions.end(), a) !=
             journal.planned_actions.end();
    });
  }
  // "Phase X or later" has been reached.
  bool reached(TransactionPhase phase) const { return !phase_before(journal.phase, phase); }
};

void add_owned(TransactionJournal& j, const std::string& path) {
  if (std::find(j.owned_paths.begin(), j.owned_paths.end(), path) == j.owned_paths.end()) {
    j.owned_paths.push_back(path);
  }
}

// The final component of a staged path, when it is one plain name.
Result<std::string> staged_leaf(const std::string& path) {
  // The piece after the last "/": empty for a path ending in "/", which names no file.
  const std::string leaf(base::split_path(path).back());
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('\0') != std::string::npos) {
    return invariant("artifact path " + path + " has no safe leaf name");
  }
  return leaf;
}

Result<> verify_installed_agentd(Run& r, const std::string& expected_sha256) {
  const std::string actual = TRY(r.platform().managed_sha256(r.plan.managed_paths.agentd_bin));
  return download::check_sha256("agentd", actual, expected_sha256);
}

// The agentd digest the host must have: the signed artifact's, or the one an unchanged install
// recorded (trusted only after the bytes on disk were compared with it).
Result<std::string> expected_agentd_sha256(Run& r) {
  if (const auto a = r.journal.artifacts.find("agentd"); a != r.journal.artifacts.end()) return a->second.sha256;
  const plan::InstalledVia existing = TRY(read_installed_via(r.platform(), r.plan.managed_paths.installed_via_manifest));
  return trust_installed_agentd(r.platform(), r.plan, existing, true);
}

Result<> agentd_step(Run& r, const PrivateDir& staging, const PrivateDir& backup) {
  if (r.reached(TransactionPhase::AgentdSwapped)) return {};
  const std::string& path = r.plan.managed_paths.agentd_bin;
  if (r.planned({StepAction::InstallAgentd, StepAction::UpgradeAgentd})) {
    const auto a = r.journal.artifacts.find("agentd");
    if (a == r.journal.artifacts.end()) return invariant("journal has no verified agentd artifact");
    const std::string leaf = TRY(staged_leaf(a->second.verified_path));
    // Handed over as the verified file itself, so that an agentd of any size is copied file to file
    // and never held in memory.
    const os::sys::UniqueFd verified =
        TRY(os::fs::private_leaf_open(staging, leaf, os::fs::LeafAccess::read_only, LeafMode::executable));
    if (!r.journal.agentd_attempted) {
      r.journal.agentd_had_previous = TRY(r.platform().managed_backup(path, backup, "agentd.previous", true));
      TRY(r.mark_attempted(&TransactionJournal::agentd_attempted));
    }
    const std::string verified_path = staging.leaf_path(leaf);
    TRY(r.platform().managed_install(SourceFile{verified.get(), verified_path}, path, true));
  } else {
    const plan::InstalledVia existing =
        TRY(read_installed_via(r.platform(), r.plan.managed_paths.installed_via_manifest));
    TRY(trust_installed_agentd(r.platform(), r.plan, existing, true));
  }
  r.journal.phase = TransactionPhase::AgentdSwapped;
  return r.persist();
}

// Once the artifacts are verified, and while nothing of the host has changed, the sizes the rest of
// the run writes are known exactly: a Mac without room for them stops here, not half-way.
Result<> space_step(Run& r, const PrivateDir& staging) {
  if (r.reached(TransactionPhase::AgentdSwapped) || r.journal.agentd_attempted) return {};
  const auto opened = [&](const char* component, LeafMode mode) -> Result<std::optional<os::sys::UniqueFd>> {
    const auto a = r.journal.artifacts.find(component);
    if (a == r.journal.artifacts.end()) return std::nullopt;
    const std::string leaf = TRY(staged_leaf(a->second.verified_path));
    return TRY(os::fs::private_leaf_open(staging, leaf, os::fs::LeafAccess::read_only, mode));
  };
  std::optional<std::uint64_t> agentd_bytes;
  if (r.planned({StepAction::InstallAgentd, StepAction::UpgradeAgentd})) {
    if (const auto fd = TRY(opened("agentd", LeafMode::executable))) {
      const auto st = os::fs::stat_fd(fd->get());
      if (!st) return std::unexpected(InstallerError::io(staging.path, st.error()));
      agentd_bytes = static_cast<std::uint64_t>(st->st_size);
    }
  }
  std::optional<os::sys::UniqueFd> archive;
  std::string archive_path;  // what the source below names: it outlives the call
  std::optional<SourceFile> source;
  if (r.planned({StepAction::InstallDesktop})) {
    archive = TRY(opened("halcyra-desktop", LeafMode::data));
    if (archive) {
      archive_path = staging.leaf_path(TRY(staged_leaf(r.journal.artifacts.at("halcyra-desktop").verified_path)));
      source = SourceFile{archive->get(), archive_path};
    }
  }
  return r.platform().check_free_space(r.plan, r.dir, agentd_bytes, source);
}

Result<> service_step(Run& r, const PrivateDir& backup, const std::string& agentd_sha256) {
  if (r.reached(TransactionPhase::ServiceHealthy)) return {};
  const std::string& agentd = r.plan.managed_paths.agentd_bin;
  if (r.planned({StepAction::InstallService, StepAction::RestartService, StepAction::RepairService,
                 StepAction::RetireLegacyService})) {
    const bool first_attempt = TRY(r.mark_attempted(&TransactionJournal::service_attempted));
    TRY(r.platform().service_install(r.plan, agentd, backup, first_attempt));
  }
  TRY(r.platform().service_health(r.plan, agentd, agentd_sha256));
  r.journal.phase = TransactionPhase::ServiceHealthy;
  return r.persist();
}

Result<> desktop_step(Run& r, const PrivateDir& staging, const PrivateDir& backup) {
  if (r.reached(TransactionPhase::DesktopInstalled)) return {};
  if (r.planned({StepAction::InstallDesktop})) {
    const auto a = r.journal.artifacts.find("halcyra-desktop");
    if (a == r.journal.artifacts.end()) return invariant("Desktop install has no signed artifact identity");
    const std::string leaf = TRY(staged_leaf(a->second.verified_path));
    // The archive may be gigabytes: it is handed over as the open root-private staged file, which
    // the platform hashes through a buffer and copies file to file, so it is never mapped whole
    // nor copied onto the heap. Nobody but root can write the staging directory.
    const std::string archive_path = staging.leaf_path(leaf);
    const os::sys::UniqueFd archive =
        TRY(os::fs::private_leaf_open(staging, leaf, os::fs::LeafAccess::read_only, LeafMode::data));
    const bool first_attempt = TRY(r.mark_attempted(&TransactionJournal::desktop_attempted));
    const DesktopInstallIdentity installed = TRY(r.platform().desktop_install(
        r.plan, SourceFile{archive.get(), archive_path}, a->second.sha256, backup, first_attempt));
    auto& artifact = r.journal.artifacts.at("halcyra-desktop");
    if (artifact.installed_identity && *artifact.installed_identity != installed) {
      return invariant("installed Desktop identity changed across transaction resume");
    }
    artifact.installed_identity = installed;
    TRY(r.persist());
    r.desktop_published = installed;
  } else {
    const plan::InstalledVia existing =
        TRY(read_installed_via(r.platform(), r.plan.managed_paths.installed_via_manifest));
    TRY(check_desktop_source(r.plan, existing));
    TRY(r.platform().desktop_validate(r.plan, existing));
  }
  r.journal.phase = TransactionPhase::DesktopInstalled;
  return r.persist();
}

Result<DesktopInstallIdentity> measure_desktop(Run& r) {
  // Published by this process: desktop_install proved that identity at the Desktop path, and no step
  // of ours has touched the bundle since. The record written next holds what was verified, not what
  // the bundle holds now, so it needs no new reading; a change its user made meanwhile is caught by
  // the launch's own identity check, in front of the first step that relies on the bundle again.
  if (r.desktop_published) return *r.desktop_published;
  DesktopInstallIdentity measured = TRY(r.platform().desktop_identity(r.plan));
  if (const auto a = r.journal.artifacts.find("halcyra-desktop"); a != r.journal.artifacts.end()) {
    if (!a->second.installed_identity) {
      return invariant("Desktop transaction has no durable signed-artifact-derived installed identity");
    }
    if (*a->second.installed_identity != measured) {
      return invariant("canonical Desktop identity does not match the signed artifact-derived identity");
    }
  } else {
    const plan::InstalledVia existing =
        TRY(read_installed_via(r.platform(), r.plan.managed_paths.installed_via_manifest));
    TRY(check_desktop_identity(existing, measured));
  }
  return measured;
}

Result<> record_step(Run& r, const PrivateDir& backup) {
  if (r.reached(TransactionPhase::RecordWritten)) return {};
  const plan::ManagedPaths& paths = r.plan.managed_paths;
  const CommitFiles files = TRY(commit_files(r.plan));
  if (!r.journal.record_attempted) {
    r.journal.installed_via_had_previous =
        TRY(r.platform().managed_backup(paths.installed_via_manifest, backup, "installed-via.previous", false));
    r.journal.pointer_had_previous =
        TRY(r.platform().managed_backup(paths.agentd_path_pointer, backup, "agentd-pointer.previous", false));
    TRY(r.mark_attempted(&TransactionJournal::record_attempted));
  }
  TRY(r.platform().managed_write(paths.installed_via_manifest, files.installed_via, false));
  TRY(r.platform().managed_write(paths.agentd_path_pointer, files.pointer, false));
  r.journal.phase = TransactionPhase::RecordWritten;
  return r.persist();
}

Result<> check_receipt(const Run& r, const DesktopLaunchReceipt& receipt, const DesktopInstallIdentity& installed) {
  if (receipt.transaction_generation != r.journal.transaction_generation) {
    return invariant("Desktop launch receipt belongs to a different transaction generation");
  }
  if (receipt.bundle_identifier != installed.bundle_identifier) {
    return invariant("Desktop launch receipt bundle identifier does not match the installed Desktop");
  }
  if (receipt.pid == 0 || receipt.start_identity.empty() || receipt.executable_path.empty()) {
    return invariant("Desktop launch receipt does not contain exact process-generation identity");
  }
  return {};
}

Result<> launch_step(Run& r, const PrivateDir& backup, const DesktopInstallIdentity& installed) {
  if (r.journal.phase == TransactionPhase::DesktopLaunched) return {};
  const std::string& generation = r.journal.transaction_generation;
  DesktopLaunchReceipt receipt;
  bool is_new = true;
  if (TRY(r.mark_attempted(&TransactionJournal::desktop_launch_attempted))) {
    receipt = TRY(r.platform().desktop_launch(r.plan, installed, backup, generation));
    TRY(check_receipt(r, receipt, installed));
    r.journal.desktop_launch_receipt = receipt;
  } else if (r.journal.desktop_launch_receipt) {
    receipt = *r.journal.desktop_launch_receipt;
    is_new = false;
    TRY(check_receipt(r, receipt, installed));
  } else {
    const LaunchRecoveryOutcome outcome =
        TRY(r.platform().desktop_launch_recovery_probe(r.plan, installed, backup, generation));
    if (std::holds_alternative<LaunchRecoveryOutcome::NotStarted>(outcome.value)) {
      return invariant("Desktop launch attempt was durably NotStarted; forward retry requires a new transaction");
    }
    if (std::holds_alternative<LaunchRecoveryOutcome::PreparedJob>(outcome.value)) {
      return invariant(
          "Desktop launch has exact prepared-job cleanup authority but no exact process-generation receipt; "
          "forward advance is forbidden");
    }
    if (const auto* undecided = std::get_if<LaunchRecoveryOutcome::Undecided>(&outcome.value)) {
      return invariant("Desktop launch outcome is unknown; exact recovery handoff is required: " + undecided->message);
    }
    receipt = std::get<LaunchRecoveryOutcome::Started>(outcome.value).receipt;
    // Checked before it is stored: the failure path persists the journal, and a stored receipt of
    // another generation would make it invalid for every later run.
    TRY(check_receipt(r, receipt, installed));
    r.journal.desktop_launch_receipt = receipt;
  }
  if (is_new) TRY(r.persist());
  TRY(check_launch_generation(r.platform(), r.plan, installed, receipt));
  r.journal.phase = TransactionPhase::DesktopLaunched;
  return r.persist();
}

Result<> forward_install(Run& r) {
  const PrivateDir staging = TRY(open_private_subdir(r.dir, kStagingLeaf));
  const PrivateDir backup = TRY(open_private_subdir(r.dir, kBackupLeaf));
  add_owned(r.journal, r.dir.leaf_path(kStagingLeaf));
  add_owned(r.journal, r.dir.leaf_path(kBackupLeaf));
  if (!r.journal.phase) {
    r.journal.artifacts = r.expected;
    for (const auto& [component, a] : r.expected) {
      add_owned(r.journal, a.downloaded_path);
      add_owned(r.journal, a.verified_path);
    }
  }
  TRY(r.persist());

  if (r.ctx.client == nullptr) return invariant("package run has no download client");
  TRY(run_artifact_passes(r.journal, PassContext{r.dir, staging, *r.ctx.client, r.ctx.policy}));

  TRY(space_step(r, staging));
  TRY(agentd_step(r, staging, backup));
  const std::string agentd_sha256 = TRY(expected_agentd_sha256(r));
  TRY(verify_installed_agentd(r, agentd_sha256));
  TRY(service_step(r, backup, agentd_sha256));
  r.platform().claude_code_push_setup(r.plan);
  TRY(desktop_step(r, staging, backup));
  const DesktopInstallIdentity installed = TRY(measure_desktop(r));
  TRY(verify_installed_agentd(r, agentd_sha256));
  TRY(commit_desktop_identity(r.plan, installed));
  TRY(record_step(r, backup));
  TRY(launch_step(r, backup, installed));
  TRY(verify_installed_agentd(r, agentd_sha256));
  const DesktopInstallIdentity final_identity = TRY(r.platform().desktop_identity(r.plan));
  if (final_identity != installed) return invariant("Desktop identity changed before transaction commit");
  return {};
}

Result<> forward_repair(Run& r) {
  const PrivateDir backup = TRY(open_private_subdir(r.dir, kBackupLeaf));
  add_owned(r.journal, r.dir.leaf_path(kBackupLeaf));
  TRY(r.persist());
  const plan::InstalledVia existing = TRY(
      read_installed_via(r.platform(), r.plan.managed_paths.installed_via_manifest, RecordReader::Repair));
  const std::string agentd_sha256 = TRY(trust_installed_agentd(r.platform(), r.plan, existing, false));
  if (!r.reached(TransactionPhase::ServiceHealthy)) {
    const bool first_attempt = TRY(r.mark_attempted(&TransactionJournal::service_attempted));
    TRY(r.platform().service_install(r.plan, r.plan.managed_paths.agentd_bin, backup, first_attempt));
    TRY(r.platform().service_health(r.plan, r.plan.managed_paths.agentd_bin, agentd_sha256));
    r.journal.phase = TransactionPhase::ServiceHealthy;
    TRY(r.persist());
  }
  r.platform().claude_code_push_setup(r.plan);
  return {};
}

Result<> succeed(Run& r) {
  r.journal.status = TransactionStatus::Finalizing;
  r.journal.cleanup_complete = false;
  TRY(r.persist());
  TRY(finish_terminal(r.dir, r.journal, TransactionStatus::Committed));
  plan::mark_executed(r.plan);
  return {};
}

// The failure path: record the primary failure, roll back, and report what the host is left with.
InstallerError fail(Run& r, const InstallerError& primary) {
  if (primary.kind() == errors::ErrorKind::TransactionInterrupted) return primary;
  const std::string phase_label = r.journal.phase ? std::string(to_string(*r.journal.phase)) : "preflight";
  if (Result<> recorded = require_recovery(r.dir, r.journal, "primary failure: " + primary.message()); !recorded) {
    // Nothing was rolled back: the journal keeps its last durable state, which the next run of this
    // package (or recovery) reconciles.
    if (recorded.error().kind() == errors::ErrorKind::TransactionInterrupted) return recorded.error();
    return InstallerError::transaction_failed(
        phase_label, primary.message() + "; the failure could not be recorded and no rollback ran; recovery "
                                         "evidence was preserved: " + recorded.error().message());
  }
  Result<> rolled_back = run_rollback(r.plan, r.platform(), r.dir, r.journal);
  if (rolled_back) {
    Result<> cleaned = enter_rollback_finalizing(r.dir, r.journal);
    if (cleaned) cleaned = finish_terminal(r.dir, r.journal, TransactionStatus::RolledBack);
    if (cleaned) return InstallerError::nested(primary);
    r.journal.last_error = "primary failure: " + primary.message() + "; cleanup failure: " + cleaned.error().message();
    (void)r.persist();
    return InstallerError::transaction_failed(
        "rollback_cleanup",
        primary.message() + "; rollback is durably complete but cleanup requires recovery: " + cleaned.error().message());
  }
  const InstallerError& rollback_error = rolled_back.error();
  if (rollback_error.kind() == errors::ErrorKind::TransactionInterrupted) return rollback_error;
  r.journal.last_error = "primary failure: " + primary.message() + "; rollback failure: " + rollback_error.message();
  // The journal keeps "recovery_required" and the cursor either way; a failed write here leaves the
  // previous durable state, which a later run reconciles the same.
  (void)r.persist();
  if (rollback_error.kind() == errors::ErrorKind::RestoredButUnhealthy) return rollback_error;
  return InstallerError::transaction_failed(
      phase_label,
      primary.message() + "; rollback failed and recovery evidence was preserved: " + rollback_error.message());
}

// Undoes an earlier attempt found at "recovery_required" and leaves a rolled-back journal.
Result<> reconcile_recovery_required(Run& r) {
  return transaction::reconcile_recovery_required(r.plan, r.platform(), r.dir, r.journal, CleanupFailure::returned);
}

// An install finding an unfinished repair of the same package in its directory (both use the
// package's one leaf): the repair is undone from its own journal, as recovery would, so that the
// install starts from the host the repair found.
Result<> settle_repair_journal(Run& r, std::string_view manifest_sha256, std::string_view transaction_dir_path) {
  const TransactionJournal& j = r.journal;
  const JournalPlan own{j.mode, j.installer_target, j.target_version, j.planned_actions};
  TRY(validate_resumable_journal(j, own, manifest_sha256, transaction_dir_path, ArtifactMap{}));
  switch (r.journal.status) {
    case TransactionStatus::Running:
      TRY(require_recovery(r.dir, r.journal, "interrupted repair transaction requires rollback before an install"));
      return reconcile_recovery_required(r);
    case TransactionStatus::RecoveryRequired: return reconcile_recovery_required(r);
    case TransactionStatus::Finalizing: return finish_terminal(r.dir, r.journal, TransactionStatus::Committed);
    case TransactionStatus::RollbackFinalizing: return finish_rollback(r.dir, r.journal, CleanupFailure::returned);
    case TransactionStatus::Committed:
    case TransactionStatus::RolledBack: return {};
  }
  return invariant("unknown transaction status");
}

Result<> check_gates(const plan::Plan& plan) {
  if (plan.dry_run) return invariant("a dry-run plan cannot enter the executor");
  if (plan.mode == plan::PlanMode::Install &&
      !(plan.manifest.signature_status == manifest::SignatureStatus::verified && plan.manifest.pinned_key)) {
    return std::unexpected(InstallerError::unverified_manifest(
        "execute install transaction", std::string(manifest::to_string(plan.manifest.signature_status))));
  }
  if (plan.existing && plan.existing->format_version > plan::kInstalledViaFormatVersion) {
    return invariant("existing installed-via schema is newer than this installer; refusing mutation");
  }
  if (plan.mode == plan::PlanMode::Install && !plan.installed_via_preview) {
    return invariant("install plan has no installed-via v2 commit record");
  }
  return {};
}

// An interrupted install that already wrote its installed-via record makes the same package, planned
// again on that host, see its own record: the agentd step is then named upgrade_agentd where the
// journal has install_agentd (or the other way round). Both are the same mutation of the same path,
// so the journal's original names stay authoritative and the run resumes instead of being stuck.
bool same_mutations(const std::vector<PlannedAction>& journal, const std::vector<PlannedAction>& plan) {
  if (journal.size() != plan.size()) return false;
  const auto agentd = [](const PlannedAction& a) { return a && plan::is_agentd_swap(*a); };
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (journal[i] != plan[i] && !(agentd(journal[i]) && agentd(plan[i]))) return false;
  }
  return true;
}

// A journal of this plan's own mode found in its directory: a running one is continued, one that
// was failing is rolled back, one part-way through its evidence deletion finishes it. True when that
// completed the run (a commit whose cleanup was cut short).
Result<bool> resume_journal(Run& r, JournalPlan& jplan, std::string_view manifest_sha256,
                            std::string_view transaction_dir_path) {
  if (r.journal.status == TransactionStatus::Running && same_mutations(r.journal.planned_actions, jplan.mutating_actions)) {
    jplan.mutating_actions = r.journal.planned_actions;
  }
  TRY(validate_resumable_journal(r.journal, jplan, manifest_sha256, transaction_dir_path, r.expected));
  switch (r.journal.status) {
    case TransactionStatus::RecoveryRequired:
      TRY(reconcile_recovery_required(r));
      return false;
    case TransactionStatus::Finalizing:
      TRY(finish_terminal(r.dir, r.journal, TransactionStatus::Committed));
      plan::mark_executed(r.plan);
      return true;
    case TransactionStatus::RollbackFinalizing:
      TRY(finish_rollback(r.dir, r.journal, CleanupFailure::returned));
      return false;
    case TransactionStatus::Committed:
    case TransactionStatus::RolledBack:
    case TransactionStatus::Running:
      return false;
  }
  return false;
}

}  // namespace

Result<> validate_resumable_journal(const TransactionJournal& journal, const JournalPlan& plan,
                                    std::string_view manifest_sha256, std::string_view transaction_dir,
                                    const ArtifactMap& expected_artifacts) {
  if (journal.status != TransactionStatus::Finalizing) {
    return validate_journal(journal, plan, manifest_sha256, transaction_dir, expected_artifacts);
  }
  TransactionJournal as_cleanup = journal;
  as_cleanup.status = TransactionStatus::RollbackFinalizing;
  return validate_journal(as_cleanup, plan, manifest_sha256, transaction_dir, expected_artifacts);
}

bool is_rolled_back_error(const InstallerError& error) { return error.kind() == errors::ErrorKind::Nested; }

Result<> delete_evidence(const PrivateDir& dir, TransactionJournal& journal) {
  while (!journal.owned_paths.empty()) {
    const std::string path = journal.owned_paths.back();
    if (!base::path_within(path, dir.path) || !path.starts_with(dir.path + "/")) {
      return invariant("cleanup path escaped retained root");
    }
    // Every piece, empty ones included, so that "a//b" or "a/./b" is refused rather than read as "a/b".
    std::vector<std::string> parts;
    for (const std::string_view part : base::split_path(std::string_view(path).substr(dir.path.size() + 1)))
      parts.emplace_back(part);
    const bool canonical = std::none_of(parts.begin(), parts.end(),
                                        [](const std::string& p) { return p.empty() || p == "." || p == ".."; });
    if (!canonical || parts.empty()) return invariant("cleanup relative path is empty or non-canonical");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i].find('\0') != std::string::npos) return invariant("cleanup component contains NUL");
    }
    if (parts.back().find('\0') != std::string::npos) return invariant("cleanup leaf contains NUL");

    int raw = ::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (raw < 0) return std::unexpected(InstallerError::io(dir.path, errno));
    os::sys::UniqueFd current(raw);
    bool gone = false;
    for (std::size_t i = 0; i + 1 < parts.size() && !gone; ++i) {
      raw = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
      if (raw < 0) {
        if (errno == ENOENT) {
          gone = true;
          break;
        }
        return std::unexpected(InstallerError::io(path, errno));
      }
      current = os::sys::UniqueFd(raw);
    }
    if (!gone) TRY(os::fs::remove_transaction_tree(current.get(), parts.back(), path));
    journal.owned_paths.pop_back();
    TRY(persist_journal(dir, journal));
  }
  journal.artifacts.clear();
  return persist_journal(dir, journal);
}

Result<> execute_install_transaction(plan::Plan& plan, std::string_view manifest_bytes, const ExecutionContext& ctx,
                                     std::string_view transaction_dir_path,
                                     std::optional<TransactionDirIdentity>& opened) {
  TRY(check_gates(plan));
  ArtifactMap expected;
  if (plan.mode == plan::PlanMode::Install) expected = TRY(pin_install_plan(plan, manifest_bytes, transaction_dir_path));
  TRY(ctx.platform.preflight(plan));
  // Without a transaction of this package pending, nothing of this account waits to be finished or
  // undone: the Desktop in place is judged before the transaction directory is even created.
  struct stat pending {};
  if (::lstat(std::string(transaction_dir_path).c_str(), &pending) != 0 && errno == ENOENT) {
    TRY(ctx.platform.desktop_in_place_check(plan));
  }

  PrivateDir dir = TRY(open_transaction_directory(transaction_dir_path));
  struct stat st {};
  if (::fstat(dir.fd.get(), &st) != 0) return std::unexpected(InstallerError::io(dir.path, errno));
  opened = TransactionDirIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  const TransactionLock lock = TRY(acquire_transaction_lock(dir));

  JournalPlan jplan = journal_plan(plan);
  const std::string manifest_sha256 = base::sha256_hex(manifest_bytes);
  Run r{plan, ctx, std::move(dir), {}, std::move(expected), std::nullopt};

  if (TRY(journal_exists(r.dir))) {
    r.journal = TRY(load_journal(r.dir));
    if (r.journal.mode == plan::PlanMode::Repair && jplan.mode == plan::PlanMode::Install) {
      TRY(settle_repair_journal(r, manifest_sha256, transaction_dir_path));
    } else if (TRY(resume_journal(r, jplan, manifest_sha256, transaction_dir_path))) {
      return {};
    }
    // The own transaction is finished or undone, or resumes short of the Desktop: the Desktop in
    // place must be this account's before the run goes on. A resumed transaction that already began
    // its Desktop change has made the Desktop its own, and only it can finish or undo that change.
    if (is_terminal(r.journal.status)) {
      TRY(ctx.platform.desktop_in_place_check(plan));
      r.journal = new_journal(jplan, manifest_sha256);
      TRY(r.persist());
    } else if (!r.journal.desktop_attempted && !r.journal.desktop_launch_attempted) {
      if (Result<> mine = ctx.platform.desktop_in_place_check(plan); !mine) return std::unexpected(fail(r, mine.error()));
    }
  } else {
    r.journal = new_journal(jplan, manifest_sha256);
    TRY(r.persist());
  }

  Result<> forward;
  switch (plan.mode) {
    case plan::PlanMode::Install: forward = forward_install(r); break;
    case plan::PlanMode::Repair: forward = forward_repair(r); break;
    case plan::PlanMode::Uninstall:
      return invariant("uninstall execution must use the canonical halcyra-agentd uninstall planner");
  }
  if (!forward) return std::unexpected(fail(r, forward.error()));
  return succeed(r);
}

}  // namespace halcyra::transaction
