// The platform of a run that must not change the host: every host change is refused before the
// transaction directory exists, and the few file operations it does provide work on plain paths.
// It is what a run without a console user gets, so that such a run ends at preflight with nothing
// created.
#pragma once

#include <string>

#include "transaction/install_platform.hpp"

namespace halcyra::transaction {

class HermeticPlatform : public InstallPlatform {
 public:
  // os_name: "macos", "windows" or "linux".
  explicit HermeticPlatform(std::string os_name) : os_name_(std::move(os_name)) {}

  Result<> preflight(const plan::Plan& plan) override;
  Result<> recovery_preflight(const plan::Plan& plan) override;
  Result<> transition_deadline() override;
  Result<std::string> managed_read(std::string_view path) override;
  Result<bool> managed_backup(std::string_view path, const PrivateDir& backup, std::string_view leaf,
                              bool executable) override;
  Result<> managed_install(SourceFile source, std::string_view path, bool executable) override;
  Result<> managed_write(std::string_view path, std::string_view bytes, bool executable) override;
  Result<> managed_remove(std::string_view path) override;
  Result<DesktopInstallIdentity> desktop_identity(const plan::Plan& plan) override;
  Result<> service_install(const plan::Plan& plan, std::string_view agentd_path, const PrivateDir& backup,
                           bool first_attempt) override;
  Result<> service_health(const plan::Plan& plan, std::string_view agentd_path,
                          std::string_view expected_sha256) override;
  Result<> service_rollback(const plan::Plan& plan, std::string_view agentd_path,
                            const PrivateDir& backup) override;
  Result<DesktopInstallIdentity> desktop_install(const plan::Plan& plan, SourceFile archive,
                                                 std::string_view archive_sha256, const PrivateDir& backup,
                                                 bool first_attempt) override;
  Result<> desktop_validate(const plan::Plan& plan, const plan::InstalledVia& existing) override;
  Result<> desktop_rollback(const plan::Plan& plan, const PrivateDir& backup) override;
  void claude_code_push_setup(const plan::Plan& plan) override;
  Result<DesktopLaunchReceipt> desktop_launch(const plan::Plan& plan, const DesktopInstallIdentity& identity,
                                              const PrivateDir& backup,
                                              std::string_view transaction_generation) override;
  Result<LaunchRecoveryOutcome> desktop_launch_recovery_probe(const plan::Plan& plan,
                                                              const DesktopInstallIdentity& identity,
                                                              const PrivateDir& backup,
                                                              std::string_view transaction_generation) override;
  Result<DesktopGenerationProbe> desktop_launch_generation_check(const plan::Plan& plan,
                                                                 const DesktopInstallIdentity& identity,
                                                                 const DesktopLaunchReceipt& receipt) override;
  Result<> desktop_launch_rollback(const plan::Plan& plan, const std::optional<DesktopLaunchReceipt>& receipt,
                                   const PrivateDir& backup, std::string_view transaction_generation) override;
  Result<> finalize_platform(const plan::Plan& plan) override;

 private:
  InstallerError not_wired() const;
  std::string os_name_;
};

// The plain-path file operations of the hermetic platform, shared with test platforms that model a
// host under a directory.
namespace plain_path {
// A single-link regular file read without following a final link; TransactionInvariant
// "refusing to read hard-linked managed file {}" / "refusing to read non-regular managed file {}".
Result<std::string> read(std::string_view path);
// Whether the file existed; if so its bytes are stored as the private leaf.
Result<bool> backup(std::string_view path, const PrivateDir& dir, std::string_view leaf, bool executable);
Result<> write(std::string_view path, std::string_view bytes, bool executable);
Result<> write(std::string_view path, SourceFile source, bool executable);
// Absent is success.
Result<> remove(std::string_view path);
// digest_kind "file_v1": SHA-256 of the file's bytes, executable = the path's final component.
Result<DesktopInstallIdentity> file_identity(std::string_view path);
}  // namespace plain_path

}  // namespace halcyra::transaction
