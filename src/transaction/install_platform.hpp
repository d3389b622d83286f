// The host as the install transaction sees it: the only way the executor, rollback and recovery
// change anything outside the transaction area. The executor decides the order and writes the
// journal around every call; each operation delivers exactly what its comment promises, or fails
// without claiming it. The order of the operations is the interface's own and is kept by every
// implementation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/sha256.hpp"
#include "errors/installer_error.hpp"
#include "plan/installed_via.hpp"
#include "plan/plan.hpp"
#include "os/fs/file_copy.hpp"
#include "os/fs/private_leaf.hpp"
#include "transaction/journal/journal_records.hpp"

namespace halcyra::transaction {

using os::fs::PrivateDir;
using os::fs::SourceFile;

// What an interrupted Desktop launch of one transaction generation left behind.
struct LaunchRecoveryOutcome {
  struct NotStarted {};
  struct PreparedJob {
    std::string transaction_generation;
  };
  struct Started {
    DesktopLaunchReceipt receipt;
  };
  struct Undecided {
    std::string message;
  };
  std::variant<NotStarted, PreparedJob, Started, Undecided> value;
};

// Whether the process a launch receipt names is still exactly that process.
struct DesktopGenerationProbe {
  struct Exact {
    DesktopLaunchReceipt receipt;
  };
  struct NotRunning {};
  struct Indeterminate {
    std::string message;
  };
  std::variant<Exact, NotRunning, Indeterminate> value;
};

class InstallPlatform {
 public:
  virtual ~InstallPlatform() = default;

  // 1. The process and the plan may execute here; arms the transition deadline.
  virtual Result<> preflight(const plan::Plan& plan) = 0;
  // 1b. The Desktop in place may be replaced by this run: it is the console user's own, or there is
  // none. Called once the run's own pending transaction is finished or undone and before anything
  // of this run changes the host, so that a refusal never strands this account's own transaction.
  virtual Result<> desktop_in_place_check(const plan::Plan&) { return {}; }
  // 2. The same check for a recovery-only run.
  virtual Result<> recovery_preflight(const plan::Plan& plan) = 0;
  // 3. A fresh transition deadline for the waits of later operations.
  virtual Result<> transition_deadline() = 0;
  // Before the first host change of an install: whether each volume the rest of the run writes has
  // room for what it will write there (the agentd of `agentd_bytes`, the Desktop that `archive`
  // expands to, the backups of what they replace, beside the transaction's `transaction_dir`), else
  // HostStep "free_space" naming the volume, the bytes needed and the bytes free. Reads only; a
  // platform that writes nothing of its own has nothing to check.
  virtual Result<> check_free_space(const plan::Plan& plan, const PrivateDir& transaction_dir,
                                    std::optional<std::uint64_t> agentd_bytes, std::optional<SourceFile> archive) {
    (void)plan, (void)transaction_dir, (void)agentd_bytes, (void)archive;
    return {};
  }
  // 4. Exact bytes of a managed single-link regular file.
  virtual Result<std::string> managed_read(std::string_view path) = 0;
  // The SHA-256 (lowercase hex) of exactly the bytes managed_read returns, computed without holding
  // them: how a managed file of any size (the agentd binary) is compared with its recorded digest. A
  // read, not a host change, and answered from managed_read unless a platform can stream.
  virtual Result<std::string> managed_sha256(std::string_view path) {
    return base::sha256_hex(TRY(managed_read(path)));
  }
  // 5. Whether the file existed; if it did, its bytes are durably stored as the private leaf
  //    (0700 when executable, else 0600) before this returns.
  virtual Result<bool> managed_backup(std::string_view path, const PrivateDir& backup,
                                      std::string_view leaf, bool executable) = 0;
  // 6. The file holds exactly the bytes of the source file, atomically and durably (0755 when
  //    executable, else 0600). The source is a verified artifact of any size: its bytes go file to
  //    file and are never held in memory whole.
  virtual Result<> managed_install(SourceFile source, std::string_view path, bool executable) = 0;
  // 7. The same guarantee as managed_install.
  virtual Result<> managed_write(std::string_view path, std::string_view bytes, bool executable) = 0;
  // managed_write of the bytes a managed_backup stored as the private leaf (opened as
  // private_leaf_open checks it), as a rollback restores a file: answered by reading the leaf and
  // calling managed_write unless a platform can stream it, so that a root process never holds a
  // managed file of any size.
  virtual Result<> managed_restore(const PrivateDir& backup, std::string_view leaf, std::string_view path,
                                   bool executable) {
    const std::string bytes = TRY(os::fs::private_leaf_read(
        backup, leaf, executable ? os::fs::LeafMode::executable : os::fs::LeafMode::data));
    return managed_write(path, bytes, executable);
  }
  // 8. The file is gone; absence is success.
  virtual Result<> managed_remove(std::string_view path) = 0;
  // 9. The identity of the Desktop now installed at the plan's Desktop path.
  virtual Result<DesktopInstallIdentity> desktop_identity(const plan::Plan& plan) = 0;
  // 10. The agent service runs the agentd at agentd_path; the previous service state is saved in
  //     the backup directory for service_rollback.
  virtual Result<> service_install(const plan::Plan& plan, std::string_view agentd_path,
                                   const PrivateDir& backup, bool first_attempt) = 0;
  // 11. The service is loaded, healthy and runs exactly that agentd.
  virtual Result<> service_health(const plan::Plan& plan, std::string_view agentd_path,
                                  std::string_view expected_sha256) = 0;
  // 12. The service state saved by service_install is back in force.
  virtual Result<> service_rollback(const plan::Plan& plan, std::string_view agentd_path,
                                    const PrivateDir& backup) = 0;
  // 13. The Desktop from this verified archive (an open file, read from its start) is published at
  //     the plan's Desktop path; the previous one is saved for desktop_rollback. Returns the
  //     published bundle's identity, proven of the bundle in place at the Desktop path.
  virtual Result<DesktopInstallIdentity> desktop_install(const plan::Plan& plan,
                                                         SourceFile archive,
                                                         std::string_view archive_sha256,
                                                         const PrivateDir& backup,
                                                         bool first_attempt) = 0;
  // 14. The Desktop already installed is acceptable without reinstalling.
  virtual Result<> desktop_validate(const plan::Plan& plan, const plan::InstalledVia& existing) = 0;
  // 15. The Desktop state saved by desktop_install is restored.
  virtual Result<> desktop_rollback(const plan::Plan& plan, const PrivateDir& backup) = 0;
  // 16. Best effort; reports its own failures and never fails the transaction.
  virtual void claude_code_push_setup(const plan::Plan& plan) = 0;
  // 17. The installed Desktop was started for the console user by a launch of this generation.
  virtual Result<DesktopLaunchReceipt> desktop_launch(const plan::Plan& plan,
                                                      const DesktopInstallIdentity& identity,
                                                      const PrivateDir& backup,
                                                      std::string_view transaction_generation) = 0;
  // 18. What an interrupted launch of this generation left.
  virtual Result<LaunchRecoveryOutcome> desktop_launch_recovery_probe(
      const plan::Plan& plan, const DesktopInstallIdentity& identity, const PrivateDir& backup,
      std::string_view transaction_generation) = 0;
  // 19. Whether the launched process is still exactly the one the receipt names.
  virtual Result<DesktopGenerationProbe> desktop_launch_generation_check(
      const plan::Plan& plan, const DesktopInstallIdentity& identity,
      const DesktopLaunchReceipt& receipt) = 0;
  // 20. The launch of this generation is undone exactly (job removed, exactly that process stopped).
  virtual Result<> desktop_launch_rollback(const plan::Plan& plan,
                                           const std::optional<DesktopLaunchReceipt>& receipt,
                                           const PrivateDir& backup,
                                           std::string_view transaction_generation) = 0;
  // 21. The last rollback action: the platform re-asserts its managed state.
  virtual Result<> finalize_platform(const plan::Plan& plan) = 0;
};

}  // namespace halcyra::transaction
