/*
 * Drives one package run along one of two paths. Without a console user it executes the
 * transaction on a hermetic platform, with no fence, coordinator lock or HTTP client. With one it
 * takes the exclusion fence, then the coordinator lock, and run_locked scans earlier transactions
 * before it executes or recovers this one. Both operations hand back the identity of the directory
 * they opened, and the deletion after success or a full rollback is given that identity as well as
 * the path.
 */
#include "transaction/package_run.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/path.hpp"
#include "contract/exclusion_fence.hpp"
#include "transaction/executor.hpp"
#include "transaction/hermetic_platform.hpp"
#include "transaction/recovery.hpp"
#include "transaction/cleanup/cleanup.hpp"
#include "transaction/transaction_root.hpp"

namespace halcyra::transaction {
namespace {

// The product's client. A library too old to take the built-in roots from memory (macOS 11's) gets
// them as a root-private file in the transaction base root, which only root can write.
Result<download::HttpClient> default_client(const PrivateDir& transaction_base, const download::SystemProxySource& proxy) {
  download::HttpTrust trust;
  // The trust settings hold only a pointer, so transaction_base has to stay alive while they are
  // in use.
  trust.ca_file_dir = &transaction_base;
  return download::build_http_client(trust, proxy);
}

// Steps 3 to 7 under the held fence and coordinator lock.
Result<> run_locked(plan::Plan& plan, std::string_view manifest_bytes, const PackageRunRequest& request,
                    const ConsoleUserIdentity& user, std::uint64_t generation, const PrivateDir& transaction_base) {
  download::HttpClient client =
      TRY(request.make_client ? request.make_client() : default_client(transaction_base, request.system_proxy));
  const ScanMode mode = request.recovery_only ? ScanMode::Recovery : ScanMode::Execute;
  const OwnTransaction own = TRY(scan_predecessors(request.layout, user.uid, plan, manifest_bytes, mode, request.report));
  // A recovery-only run whose own transaction the scan just finished deleting has nothing left to do.
  if (request.recovery_only && own.cleanup_finished) return {};
  const std::string& dir_path = own.path;
  // Nor does one that finds no transaction of this package: nothing was interrupted.
  if (struct stat st {}; request.recovery_only && ::lstat(dir_path.c_str(), &st) != 0 && errno == ENOENT) return {};
  // Tested after the early returns, so a recovery that has nothing to do needs no platform
  // factory.
  if (!request.make_platform) return std::unexpected(InstallerError::transaction_invariant("package run has no platform"));
  std::unique_ptr<InstallPlatform> platform = TRY(request.make_platform(user, generation));

  // Filled by either branch below; the directory deletion needs its device and inode numbers.
  std::optional<TransactionDirIdentity> opened;
  Result<> run;
  if (request.recovery_only) {
    auto recovered = recover_exact_manifest(plan, manifest_bytes, *platform, dir_path);
    if (recovered) opened = *recovered;
    else run = std::unexpected(recovered.error());
  } else {
    run = execute_install_transaction(plan, manifest_bytes, ExecutionContext{*platform, request.policy, &client},
                                      dir_path, opened);
  }
  platform.reset();

  if (run) {
    if (!opened) {
      return std::unexpected(
          InstallerError::transaction_invariant("macOS transaction completed without a verified root identity"));
    }
    // The deletion's result becomes the run's result: a completed install whose directory cannot
    // be deleted still returns an error.
    return delete_transaction_directory(request.layout, user.uid, dir_path, opened->dev, opened->ino);
  }
  // A completed rollback leaves nothing to recover, so its directory goes too, while the caller
  // still gets the original error. After other errors this function leaves the directory in place
  // for a later recovery.
  if (is_rolled_back_error(run.error()) && opened) {
    if (auto deleted = delete_transaction_directory(request.layout, user.uid, dir_path, opened->dev, opened->ino);
        !deleted) {
      return std::unexpected(InstallerError::transaction_failed(
          "terminal_rollback_cleanup", run.error().message() + "; rollback completed but transaction-root cleanup failed: " +
                                           deleted.error().message()));
    }
  }
  return run;
}

}  // namespace

Result<std::string> hermetic_transaction_path(const plan::Plan& plan, std::string_view manifest_bytes) {
  const std::string& record = plan.managed_paths.installed_via_manifest;
  const auto split = base::split_parent_leaf(record);
  // A record path that does not split puts the directory under the current one.
  const std::string parent = split ? std::string(split->parent) : std::string(".");
  const std::string leaf = TRY(transaction_leaf(plan.manifest.version, plan.platform.installer_target, manifest_bytes));
  return base::join_path(base::join_path(parent, "installer-transactions"), leaf);
}

Result<> run_package_transaction(plan::Plan& plan, std::string_view manifest_bytes, const PackageRunRequest& request) {
  if (!request.console_user) {
    HermeticPlatform hermetic("macos");
    const std::string dir_path = TRY(hermetic_transaction_path(plan, manifest_bytes));
    std::optional<TransactionDirIdentity> opened;
    const download::RetryPolicy& policy = request.policy;
    return execute_install_transaction(plan, manifest_bytes, ExecutionContext{hermetic, policy, nullptr}, dir_path,
                                       opened);
  }
  const ConsoleUserIdentity& user = *request.console_user;
  contract::ExclusionFence fence =
      TRY(contract::acquire_install_uninstall_exclusion(request.layout, user.uid, user.gid, request.report));
  // The lambda confines the early returns of TRY: a failure to open a root or take the lock leaves
  // only the lambda, so the fence release below still runs.
  Result<> run = [&]() -> Result<> {
    const PrivateDir transaction_base = TRY(open_private_root(request.layout.transaction_base, request.report));
    const std::string root = per_user_root_path(request.layout, user.uid);
    // The opened root is not kept; the call has to succeed before the lock is taken there.
    TRY(open_private_root(root));
    CoordinatorGuard coordinator = TRY(acquire_coordinator_lock(root));
    Result<> locked = run_locked(plan, manifest_bytes, request, user, fence.generation, transaction_base);
    // Done whether the run succeeded or failed. A release error replaces a success but is combined
    // with an earlier error, so neither is lost.
    if (auto released = release_coordinator_lock(std::move(coordinator)); !released) {
      if (locked) return std::unexpected(released.error());
      return std::unexpected(coordinator_release_failure(locked.error(), released.error()));
    }
    // Tidying an empty per-user root never turns the run's result into a failure.
    (void)remove_per_user_root_if_empty(root);
    return locked;
  }();
  // Comes after the coordinator lock, which was taken later.
  contract::release_install_uninstall_exclusion(std::move(fence));
  return run;
}

}  // namespace halcyra::transaction
