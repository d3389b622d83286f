#include "transaction/recovery.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/sha256.hpp"
#include "errors/invariant.hpp"
#include "manifest/signature.hpp"
#include "transaction/journal.hpp"
#include "transaction/journal_validate.hpp"
#include "transaction/rollback.hpp"
#include "transaction/signed_artifacts.hpp"
#include "transaction/transaction_root.hpp"

namespace halcyra::transaction {
namespace {

bool planned(const TransactionJournal& j, std::initializer_list<std::string_view> names) {
  for (const std::string& a : j.planned_actions) {
    for (std::string_view n : names) {
      if (a == n) return true;
    }
  }
  return false;
}

// The journal belongs to this signed manifest: its target, version and every artifact it claims are
// the ones the manifest gives. Returns the artifacts its planned actions imply.
Result<ArtifactMap> check_against_manifest(const TransactionJournal& j, const manifest::Manifest& m,
                                           std::string_view dir_path) {
  TRY(check_planned_actions(j));
  // A repair of the same package is recovered the same way; it never carries artifacts.
  if (j.mode != "install" && j.mode != "repair") {
    return invariant("macOS exact-manifest recovery accepts only install journals");
  }
  if (j.mode == "repair" && !j.artifacts.empty()) {
    return invariant("recovery journal artifact " + j.artifacts.begin()->first +
                     " does not match the exact signed manifest");
  }
  const auto [channel, entry] = TRY(integrated_entry(m, j.installer_target, "signed manifest has no recovery target "));
  if (j.target_version != channel->version) {
    return invariant("recovery journal version does not match the exact signed manifest");
  }
  for (const auto& [key, artifact] : j.artifacts) {
    if (artifact.component != "agentd" && artifact.component != "halcyra-desktop") {
      return invariant("recovery journal contains unsupported component " + artifact.component);
    }
    const auto signed_one = TRY(signed_artifact(m, *entry, artifact.component, dir_path));
    if (key != artifact.component || !signed_one || !same_signed_artifact(*signed_one, artifact)) {
      return invariant("recovery journal artifact " + artifact.component +
                       " does not match the exact signed manifest");
    }
  }
  ArtifactMap expected;
  const auto add = [&](std::string_view component) -> Result<> {
    if (auto a = TRY(signed_artifact(m, *entry, component, dir_path))) expected.emplace(a->component, std::move(*a));
    return {};
  };
  if (j.mode == "repair") return expected;
  if (planned(j, {"install_agentd", "upgrade_agentd"})) TRY(add("agentd"));
  if (planned(j, {"install_desktop"})) TRY(add("halcyra-desktop"));
  return expected;
}

}  // namespace

Result<TransactionDirIdentity> recover_exact_manifest(const plan::Plan& plan, std::string_view manifest_bytes,
                                                      InstallPlatform& platform,
                                                      std::string_view transaction_dir_path) {
  TRY(manifest::verify_manifest_signature(manifest_bytes, manifest::pinned_release_key()));
  const manifest::Manifest m = TRY(manifest::parse_manifest(manifest_bytes));
  TRY(platform.recovery_preflight(plan));

  const PrivateDir dir = TRY(open_existing_transaction_directory(transaction_dir_path));
  struct stat st {};
  if (::fstat(dir.fd.get(), &st) != 0) return std::unexpected(InstallerError::io(dir.path, errno));
  const TransactionDirIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  TransactionJournal j = TRY(load_journal(dir));
  const TransactionLock lock = TRY(acquire_transaction_lock(dir));

  const ArtifactMap expected = TRY(check_against_manifest(j, m, transaction_dir_path));
  const JournalPlan jplan{j.mode, j.installer_target, j.target_version, j.planned_actions};
  TRY(validate_resumable_journal(j, jplan, base::sha256_hex(manifest_bytes), transaction_dir_path, expected));

  const auto persist = [&]() { return persist_journal(dir, j); };
  switch (j.status) {
    case TransactionStatus::Committed:
    case TransactionStatus::RolledBack:
      if (!j.cleanup_complete || !j.artifacts.empty() || !j.owned_paths.empty()) {
        return invariant("terminal exact-manifest journal still owns recovery evidence");
      }
      return identity;
    case TransactionStatus::Finalizing:
      TRY(delete_evidence(dir, j));
      j.status = TransactionStatus::Committed;
      j.cleanup_complete = true;
      TRY(persist());
      return identity;
    case TransactionStatus::Running:
      j.status = TransactionStatus::RecoveryRequired;
      j.cleanup_complete = false;
      j.last_error = "interrupted exact-manifest transaction requires rollback";
      TRY(persist());
      [[fallthrough]];
    case TransactionStatus::RecoveryRequired:
      if (auto rolled = run_rollback(plan, platform, dir, j); !rolled) {
        const InstallerError& e = rolled.error();
        j.last_error = e.message();
        TRY(persist());
        if (e.kind() == errors::ErrorKind::RestoredButUnhealthy) return std::unexpected(e);
        return std::unexpected(InstallerError::transaction_failed(
            "rollback_recovery", "recovery is still required; preserved transaction evidence: " + e.message()));
      }
      j.status = TransactionStatus::RollbackFinalizing;
      j.cleanup_complete = false;
      TRY(persist());
      [[fallthrough]];
    case TransactionStatus::RollbackFinalizing:
      if (auto cleaned = delete_evidence(dir, j); !cleaned) {
        j.last_error = cleaned.error().message();
        TRY(persist());
        return std::unexpected(InstallerError::transaction_failed(
            "rollback_cleanup",
            "rollback is durably complete but resumable cleanup still requires recovery: " + cleaned.error().message()));
      }
      j.status = TransactionStatus::RolledBack;
      j.cleanup_complete = true;
      TRY(persist());
      return identity;
  }
  return invariant("unknown transaction status");
}

}  // namespace halcyra::transaction
