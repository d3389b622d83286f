// A scriptable stand-in for the macOS host, for driving the executor, rollback and recovery through
// every path. It keeps the host it models on disk under a directory (so that state survives a
// crashed child process), the managed files as real files at the plan's paths, and the agent
// service, the Desktop and its launch as small state files. Its rollback evidence lives in the
// transaction's backup directory, behind write-once markers, as the real platform's does. Every call
// is recorded, and any operation can be made to fail at any of its calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "transaction/install_platform.hpp"

namespace halcyra::testing {

// What a test scripts and observes; shared by the platforms a run creates, so it outlives them.
struct FakeScript {
  std::vector<std::string> calls;
  std::map<std::string, int> counts;
  std::map<std::pair<std::string, int>, InstallerError> failures;
  std::optional<transaction::DesktopGenerationProbe> probe;
  // Runs at every call, before the scripted answer (the operation's name).
  std::function<void(const std::string&)> on_call;

  // Operations that fail only after doing their work: a host change made and then reported lost
  // (a crash of the tool, a timeout after the change).
  std::map<std::pair<std::string, int>, InstallerError> failures_after;
  // The scripted failures that were answered: a script whose failure never fires tests the plain
  // flow under another name.
  std::set<std::pair<std::string, int>> fired;

  // The operation fails at its n-th call (1-based) with `error` instead of running.
  void fail_at(std::string operation, int call, InstallerError error);
  // The operation's n-th call does its work and then fails with `error`.
  void fail_after(std::string operation, int call, InstallerError error);
  int count(const std::string& operation) const;
  // The scripted failures never answered, as "operation#call" or "operation#call(after)".
  std::vector<std::string> unfired() const;
  bool called(std::string_view call) const;
};

class FakePlatform : public transaction::InstallPlatform {
 public:
  // state_dir holds the service and launch state; it must exist.
  FakePlatform(std::string state_dir, std::shared_ptr<FakeScript> script)
      : state_dir_(std::move(state_dir)), script_(std::move(script)) {}

  // The 21 operations, in interface order.
  static const std::vector<std::string>& operation_names();

  Result<> preflight(const plan::Plan& plan) override;
  Result<> recovery_preflight(const plan::Plan& plan) override;
  Result<> transition_deadline() override;
  Result<std::string> managed_read(std::string_view path) override;
  Result<bool> managed_backup(std::string_view path, const transaction::PrivateDir& backup, std::string_view leaf,
                              bool executable) override;
  Result<> managed_install(transaction::SourceFile source, std::string_view path, bool executable) override;
  Result<> managed_write(std::string_view path, std::string_view bytes, bool executable) override;
  Result<> managed_remove(std::string_view path) override;
  Result<transaction::DesktopInstallIdentity> desktop_identity(const plan::Plan& plan) override;
  Result<> service_install(const plan::Plan& plan, std::string_view agentd_path,
                           const transaction::PrivateDir& backup, bool first_attempt) override;
  Result<> service_health(const plan::Plan& plan, std::string_view agentd_path,
                          std::string_view expected_sha256) override;
  Result<> service_rollback(const plan::Plan& plan, std::string_view agentd_path,
                            const transaction::PrivateDir& backup) override;
  Result<transaction::DesktopInstallIdentity> desktop_install(const plan::Plan& plan,
                                                              transaction::SourceFile archive,
                                                              std::string_view archive_sha256,
                                                              const transaction::PrivateDir& backup,
                                                              bool first_attempt) override;
  Result<> desktop_validate(const plan::Plan& plan, const plan::InstalledVia& existing) override;
  Result<> desktop_rollback(const plan::Plan& plan, const transaction::PrivateDir& backup) override;
  void claude_code_push_setup(const plan::Plan& plan) override;
  Result<transaction::DesktopLaunchReceipt> desktop_launch(const plan::Plan& plan,
                                                           const transaction::DesktopInstallIdentity& identity,
                                                           const transaction::PrivateDir& backup,
                                                           std::string_view transaction_generation) override;
  Result<transaction::LaunchRecoveryOutcome> desktop_launch_recovery_probe(
      const plan::Plan& plan, const transaction::DesktopInstallIdentity& identity,
      const transaction::PrivateDir& backup, std::string_view transaction_generation) override;
  Result<transaction::DesktopGenerationProbe> desktop_launch_generation_check(
      const plan::Plan& plan, const transaction::DesktopInstallIdentity& identity,
      const transaction::DesktopLaunchReceipt& receipt) override;
  Result<> desktop_launch_rollback(const plan::Plan& plan,
                                   const std::optional<transaction::DesktopLaunchReceipt>& receipt,
                                   const transaction::PrivateDir& backup,
                                   std::string_view transaction_generation) override;
  Result<> finalize_platform(const plan::Plan& plan) override;

  std::string service_path() const { return state_dir_ + "/service"; }
  // One file per launched generation: a launch of one transaction never touches another's.
  std::string launch_path(std::string_view generation) const {
    return state_dir_ + "/launch-" + std::string(generation);
  }

 private:
  // Records the call and answers with the scripted failure, if any.
  Result<> enter(const std::string& operation, std::string detail = {});
  // The scripted failure after the work of the current call of `operation`, if any.
  template <class T>
  Result<T> leave(const std::string& operation, Result<T> done) {
    if (!done) return done;
    const auto it = script_->failures_after.find({operation, script_->count(operation)});
    if (it == script_->failures_after.end()) return done;
    script_->fired.insert(it->first);
    return std::unexpected(it->second);
  }
  // Saves the file's previous state into the backup directory once, behind a marker.
  Result<> save_once(const std::string& path, const transaction::PrivateDir& backup, const std::string& name);
  Result<> restore_saved(const std::string& path, const transaction::PrivateDir& backup, const std::string& name);
  void sweep_temporaries(const plan::Plan& plan) const;

  std::string state_dir_;
  std::shared_ptr<FakeScript> script_;
};

}  // namespace halcyra::testing
