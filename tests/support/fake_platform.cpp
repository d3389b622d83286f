/*
 * Simulates an installation host with ordinary files, so that installs, launches and rollbacks
 * leave state a later process can inspect. Each operation first passes through enter, which
 * records and counts the call and may answer with a scripted failure before any work. Operations
 * that end in leave can also fail after their work is done. Service and Desktop installs save the
 * earlier file through save_once before changing it, and their rollbacks feed that copy to
 * restore_saved. A launch leaves a prepared record, a state file and a receipt, in that order,
 * from which the recovery probe and the generation check tell how far it got.
 */
#include "support/fake_platform.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "os/fs/private_leaf.hpp"
#include "transaction/hermetic_platform.hpp"

namespace halcyra::testing {
namespace {

using os::fs::LeafMode;
using transaction::DesktopGenerationProbe;
using transaction::DesktopLaunchReceipt;
using transaction::LaunchRecoveryOutcome;
using transaction::PrivateDir;
namespace plain = transaction::plain_path;

// lstat does not follow a symbolic link, so a dangling link counts as present. Every lstat error
// counts as absent, not just a missing file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes one field per line in the order decode reads them. Nothing is escaped, so no field may
// contain a newline.
std::string encode(const DesktopLaunchReceipt& r) {
  return r.transaction_generation + "\n" + std::to_string(r.pid) + "\n" + r.start_identity + "\n" +
         r.executable_path + "\n" + r.bundle_identifier;
}

// A field missing from the text is left empty by getline. The pid is the exception that matters:
// std::stoul throws when that line is empty or does not start with a number.
DesktopLaunchReceipt decode(const std::string& text) {
  std::istringstream in(text);
  DesktopLaunchReceipt r;
  std::string pid;
  std::getline(in, r.transaction_generation);
  std::getline(in, pid);
  std::getline(in, r.start_identity);
  std::getline(in, r.executable_path);
  std::getline(in, r.bundle_identifier);
  r.pid = static_cast<std::uint32_t>(std::stoul(pid));
  return r;
}

}  // namespace

const std::vector<std::string>& FakePlatform::operation_names() {
  // These strings must equal the ones the methods pass to enter, because counts and scripted
  // failures are looked up by that exact text.
  static const std::vector<std::string> names = {
      "preflight",        "recovery_preflight",    "transition_deadline",
      "managed_read",     "managed_backup",        "managed_install",
      "managed_write",    "managed_remove",        "desktop_identity",
      "service_install",  "service_health",        "service_rollback",
      "desktop_install",  "desktop_validate",      "desktop_rollback",
      "claude_code_push_setup", "desktop_launch",  "desktop_launch_recovery_probe",
      "desktop_launch_generation_check", "desktop_launch_rollback", "finalize_platform"};
  return names;
}

void FakeScript::fail_at(std::string operation, int call, InstallerError error) {
  // Scripting the same operation and call number again replaces the earlier error.
  failures.insert_or_assign({std::move(operation), call}, std::move(error));
}

void FakeScript::fail_after(std::string operation, int call, InstallerError error) {
  failures_after.insert_or_assign({std::move(operation), call}, std::move(error));
}

int FakeScript::count(const std::string& operation) const {
  // Looks up with find so that asking about an operation that never ran gives 0 without adding an
  // entry.
  const auto it = counts.find(operation);
  return it == counts.end() ? 0 : it->second;
}

std::vector<std::string> FakeScript::unfired() const {
  std::vector<std::string> out;
  for (const auto& [key, error] : failures) {
    if (!fired.contains(key)) out.push_back(key.first + "#" + std::to_string(key.second));
  }
  for (const auto& [key, error] : failures_after) {
    if (!fired.contains(key)) out.push_back(key.first + "#" + std::to_string(key.second) + "(after)");
  }
  return out;
}

bool FakeScript::called(std::string_view call) const {
  // Compares with the whole recorded text, detail included: after a first service install,
  // "service_install(first)" matches and "service_install" does not.
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The detail only decorates the recorded call. Counting uses the bare operation name, so a failure
// for the second managed_backup is found whatever leaf that call names.
Result<> FakePlatform::enter(const std::string& operation, std::string detail) {
  FakeScript& s = *script_;
  s.calls.push_back(detail.empty() ? operation : operation + "(" + detail + ")");
  // Incremented before use, so the first call is number 1. A call that is made to fail still uses
  // up its number.
  const int n = ++s.counts[operation];
  // The hook runs before the lookup below, so a failure it scripts for the current call still
  // takes effect.
  if (s.on_call) s.on_call(operation);
  if (const auto it = s.failures.find({operation, n}); it != s.failures.end()) {
    s.fired.insert(it->first);
    return std::unexpected(it->second);
  }
  return {};
}

// The marker is written last and vouches for the copy. A run killed before that point finds no
// marker next time and copies again, which is sound because callers change the target only after
// this succeeds. Once the marker exists, later calls return at once, so a repeated install cannot
// overwrite the saved original with the newly installed file.
Result<> FakePlatform::save_once(const std::string& path, const PrivateDir& backup, const std::string& name) {
  const std::string marker = name + ".backup-complete";
  if (TRY(os::fs::private_leaf_exists(backup, marker))) return {};
  bool present = false;
  if (exists(path)) {
    present = true;
    TRY(os::fs::private_leaf_write(backup, name + ".previous", TRY(plain::read(path)), LeafMode::data));
  }
  // "absent" records that there was no file to copy, which tells restore_saved to delete the
  // target instead of looking for a ".previous" leaf.
  return os::fs::private_leaf_write(backup, marker, present ? "present" : "absent", LeafMode::data);
}

Result<> FakePlatform::restore_saved(const std::string& path, const PrivateDir& backup, const std::string& name) {
  const std::string marker = name + ".backup-complete";
  // Without the marker nothing was changed: every change comes after it.
  if (!TRY(os::fs::private_leaf_exists(backup, marker))) return {};
  // Neither branch deletes the marker or the copy, so a repeated rollback works from the same
  // saved state.
  if (TRY(os::fs::private_leaf_read(backup, marker, LeafMode::data)) == "absent") return plain::remove(path);
  return plain::write(path, TRY(os::fs::private_leaf_read(backup, name + ".previous", LeafMode::data)), false);
}

// A write cut short by a kill leaves its exclusive temporary beside the target. A platform owns
// the temporaries of its own writes and removes what an earlier run left before it changes anything,
// so that no debris accumulates in the user's folders.
void FakePlatform::sweep_temporaries(const plan::Plan& plan) const {
  const plan::ManagedPaths& p = plan.managed_paths;
  for (const std::string& file : {p.agentd_bin, p.installed_via_manifest, p.agentd_path_pointer, p.desktop_app,
                                  service_path()}) {
    const std::filesystem::path dir = std::filesystem::path(file).parent_path();
    std::error_code ec;
    // The error code overload turns a directory that cannot be opened into an empty loop, so a
    // folder not yet created is skipped. Only direct entries are examined, and a failed removal is
    // ignored.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().filename().string().starts_with(".tmp")) std::filesystem::remove(e.path(), ec);
    }
  }
}

Result<> FakePlatform::preflight(const plan::Plan& plan) {
  TRY(enter("preflight"));
  // Comes after enter, so a preflight scripted to fail leaves earlier temporaries where they are.
  sweep_temporaries(plan);
  return {};
}
Result<> FakePlatform::recovery_preflight(const plan::Plan& plan) {
  TRY(enter("recovery_preflight"));
  sweep_temporaries(plan);
  return {};
}
Result<> FakePlatform::transition_deadline() { return enter("transition_deadline"); }

Result<std::string> FakePlatform::managed_read(std::string_view path) {
  TRY(enter("managed_read"));
  return plain::read(path);
}

Result<bool> FakePlatform::managed_backup(std::string_view path, const PrivateDir& backup, std::string_view leaf,
                                          bool executable) {
  TRY(enter("managed_backup", std::string(leaf)));
  // The backup is an argument of leave and has therefore run before leave looks for a scripted
  // failure. leave uses the current count, so enter must already have counted this call.
  return leave("managed_backup", plain::backup(path, backup, leaf, executable));
}

Result<> FakePlatform::managed_install(transaction::SourceFile source, std::string_view path, bool executable) {
  TRY(enter("managed_install"));
  return leave("managed_install", plain::write(path, source, executable));
}

Result<> FakePlatform::managed_write(std::string_view path, std::string_view bytes, bool executable) {
  TRY(enter("managed_write"));
  return leave("managed_write", plain::write(path, bytes, executable));
}

Result<> FakePlatform::managed_remove(std::string_view path) {
  TRY(enter("managed_remove"));
  return leave("managed_remove", plain::remove(path));
}

Result<transaction::DesktopInstallIdentity> FakePlatform::desktop_identity(const plan::Plan& plan) {
  TRY(enter("desktop_identity"));
  // Returns without leave, so a failure scripted with fail_after for this operation never fires
  // and stays listed in unfired().
  return plain::file_identity(plan.managed_paths.desktop_app);
}

Result<> FakePlatform::service_install(const plan::Plan&, std::string_view agentd_path, const PrivateDir& backup,
                                       bool first_attempt) {
  TRY(enter("service_install", first_attempt ? "first" : "again"));
  // The original must be saved before the write below, since service_rollback has no other source
  // for it.
  TRY(save_once(service_path(), backup, "service"));
  // The agent binary has to be readable by now. Its size goes into the state text: a 5-byte file
  // at /x/agentd gives "runs /x/agentd 5".
  const std::string agentd = TRY(plain::read(agentd_path));
  return leave("service_install", plain::write(service_path(), "runs " + std::string(agentd_path) + " " +
                                                                   std::to_string(agentd.size()), false));
}

Result<> FakePlatform::service_health(const plan::Plan&, std::string_view agentd_path, std::string_view) {
  TRY(enter("service_health"));
  // Health means that both files exist. The service text is not compared with the agent path, and
  // the expected hash is ignored.
  if (!exists(service_path()) || !exists(std::string(agentd_path))) {
    return std::unexpected(InstallerError::host_step("service_health", "agent service is not running"));
  }
  return {};
}

Result<> FakePlatform::service_rollback(const plan::Plan&, std::string_view, const PrivateDir& backup) {
  TRY(enter("service_rollback"));
  return leave("service_rollback", restore_saved(service_path(), backup, "service"));
}

Result<transaction::DesktopInstallIdentity> FakePlatform::desktop_install(const plan::Plan& plan,
                                                                          transaction::SourceFile archive,
                                                                          std::string_view,
                                                                          const PrivateDir& backup,
                                                                          bool first_attempt) {
  TRY(enter("desktop_install", first_attempt ? "first" : "again"));
  TRY(save_once(plan.managed_paths.desktop_app, backup, "desktop"));
  TRY(plain::write(plan.managed_paths.desktop_app, archive, false));
  // The identity is read back from the file just written, so it describes the new Desktop and not
  // the saved one.
  return leave("desktop_install", plain::file_identity(plan.managed_paths.desktop_app));
}

Result<> FakePlatform::desktop_validate(const plan::Plan& plan, const plan::InstalledVia&) {
  TRY(enter("desktop_validate"));
  if (!exists(plan.managed_paths.desktop_app)) {
    return std::unexpected(InstallerError::host_step("desktop_validate", "no Desktop installed"));
  }
  return {};
}

Result<> FakePlatform::desktop_rollback(const plan::Plan& plan, const PrivateDir& backup) {
  TRY(enter("desktop_rollback"));
  return leave("desktop_rollback", restore_saved(plan.managed_paths.desktop_app, backup, "desktop"));
}

// There is no result to return, so a scripted failure is marked as fired and then dropped.
void FakePlatform::claude_code_push_setup(const plan::Plan&) { (void)enter("claude_code_push_setup"); }

Result<DesktopLaunchReceipt> FakePlatform::desktop_launch(const plan::Plan& plan,
                                                          const transaction::DesktopInstallIdentity& identity,
                                                          const PrivateDir& backup, std::string_view generation) {
  TRY(enter("desktop_launch"));
  // The prepared job is recorded before anything starts, the receipt once the process runs.
  TRY(os::fs::private_leaf_write(backup, "launch.prepared", generation, LeafMode::data));
  DesktopLaunchReceipt r;
  r.transaction_generation = std::string(generation);
  // The pid and start identity are constants, so receipts differ only in the generation and the
  // values taken from the plan and identity.
  r.pid = 4242;
  r.start_identity = "1700000000:1";
  r.executable_path = plan.managed_paths.desktop_app + "/Contents/MacOS/" + identity.executable;
  r.bundle_identifier = identity.bundle_identifier;
  // This file stands for the running process. A stop between this write and the next leaves a
  // launch that the generation check can find, while the recovery probe still reports only a
  // prepared job.
  TRY(plain::write(launch_path(generation), encode(r), false));
  TRY(os::fs::private_leaf_write(backup, "launch.receipt", encode(r), LeafMode::data));
  return leave("desktop_launch", Result<DesktopLaunchReceipt>(r));
}

Result<LaunchRecoveryOutcome> FakePlatform::desktop_launch_recovery_probe(const plan::Plan&,
                                                                          const transaction::DesktopInstallIdentity&,
                                                                          const PrivateDir& backup, std::string_view) {
  TRY(enter("desktop_launch_recovery_probe"));
  // The receipt is tested first because a completed launch leaves both leaves behind. Testing
  // "launch.prepared" first would report a started process as merely prepared.
  if (TRY(os::fs::private_leaf_exists(backup, "launch.receipt"))) {
    return LaunchRecoveryOutcome{
        LaunchRecoveryOutcome::Started{decode(TRY(os::fs::private_leaf_read(backup, "launch.receipt", LeafMode::data)))}};
  }
  if (TRY(os::fs::private_leaf_exists(backup, "launch.prepared"))) {
    return LaunchRecoveryOutcome{
        LaunchRecoveryOutcome::PreparedJob{TRY(os::fs::private_leaf_read(backup, "launch.prepared", LeafMode::data))}};
  }
  return LaunchRecoveryOutcome{LaunchRecoveryOutcome::NotStarted{}};
}

Result<DesktopGenerationProbe> FakePlatform::desktop_launch_generation_check(const plan::Plan&,
                                                                             const transaction::DesktopInstallIdentity&,
                                                                             const DesktopLaunchReceipt& receipt) {
  TRY(enter("desktop_launch_generation_check"));
  // A scripted probe overrides the state on disk, but a failure answered by enter comes before it.
  if (script_->probe) return *script_->probe;
  const std::string path = launch_path(receipt.transaction_generation);
  if (!exists(path)) return DesktopGenerationProbe{DesktopGenerationProbe::NotRunning{}};
  // The file name carries the generation, so its presence is the match. The returned receipt is
  // the one stored at launch, and the other fields of the argument are not compared with it.
  return DesktopGenerationProbe{DesktopGenerationProbe::Exact{decode(TRY(plain::read(path)))}};
}

Result<> FakePlatform::desktop_launch_rollback(const plan::Plan&, const std::optional<DesktopLaunchReceipt>&,
                                               const PrivateDir&, std::string_view generation) {
  TRY(enter("desktop_launch_rollback"));
  // Only a launch of this generation is stopped.
  return leave("desktop_launch_rollback", plain::remove(launch_path(generation)));
}

Result<> FakePlatform::finalize_platform(const plan::Plan&) {
  // There is no work of its own here. enter runs first as the argument, so the count is current
  // when leave looks, and a failure from enter passes through unchanged.
  return leave("finalize_platform", enter("finalize_platform"));
}

}  // namespace halcyra::testing
