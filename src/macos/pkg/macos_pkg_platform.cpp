/*
 * Carries out the operations of a package install, its rollback and its recovery on a Mac for one
 * console user. The factory opens the user's home and builds a platform, which keeps that home,
 * the layout, the user and the transition deadline for its whole life. File operations go through
 * the opened home, while service and Desktop operations get a domain or host built from the
 * current fields at each call. One of the two preflights has to come first, since it arms the
 * deadline those values carry and refuses a plan whose paths are not the expected ones.
 */
#include "macos/pkg/macos_pkg_platform.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/path.hpp"
#include "base/utf8.hpp"
#include "plan/paths.hpp"
#include "os/fs/free_space.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/managed_file.hpp"
#include "os/fs/managed_root.hpp"
#include "macos/service/agentd_commands.hpp"
#include "macos/service/health_check.hpp"
#include "macos/console/command_text.hpp"
#include "macos/desktop/app_tree_digest.hpp"
#include "macos/desktop/applications_root.hpp"
#include "macos/desktop/archive_check.hpp"
#include "macos/desktop/bundle_identity.hpp"
#include "macos/desktop/bundle_tree.hpp"
#include "macos/desktop/desktop_launch.hpp"
#include "macos/desktop/desktop_publish.hpp"
#include "macos/desktop/desktop_quit.hpp"
#include "macos/desktop/desktop_rollback.hpp"
#include "macos/service/launch_agent_service.hpp"
#include "macos/service/service_health.hpp"
#include "macos/service/service_scope.hpp"
#include "macos/service/wisp_runtime.hpp"
#include "os/process/host_command.hpp"

namespace halcyra::macos::pkg {
namespace {

using namespace std::chrono_literals;

using os::fs::kMaxManagedFileBytes;
using transaction::DesktopGenerationProbe;
using transaction::DesktopInstallIdentity;
using transaction::DesktopLaunchReceipt;
using transaction::LaunchRecoveryOutcome;
using transaction::PrivateDir;

// Failure texts for one use of gate(): the step label and one message for each of its three
// refusals, so that install and recovery share the same checks but report under their own names.
struct Words {
  const char* step;
  const char* root;
  const char* scope;
  const char* paths;
};
constexpr Words kPreflight{"preflight", "macOS pkg executor requires root euid",
                           "pkg executor accepts only a macOS user-scope plan",
                           "plan managed paths do not match the resolved console user and /Applications"};
constexpr Words kRecovery{"recovery_preflight", "macOS pkg recovery requires root euid",
                          "pkg recovery accepts only a macOS user-scope plan",
                          "recovery managed paths do not match the resolved console user and /Applications"};

// The overrides mostly pick modes, step labels and size limits and leave the work to the
// filesystem, service and desktop layers. domain() and desktop_host() are called afresh in each
// operation that needs them, so each works with the deadline transition_ holds at that moment.
class MacosPkgPlatform final : public transaction::InstallPlatform {
 public:
  MacosPkgPlatform(os::HostLayout layout, transaction::ConsoleUserIdentity user, os::fs::ManagedRoot home,
                   std::optional<std::uint64_t> generation, transaction::ReportLine report)
      : layout_(std::move(layout)),
        user_(std::move(user)),
        home_(std::move(home)),
        generation_(generation),
        report_(std::move(report)) {}

  // Arms the deadline, lets gate() judge the process and the plan, and then looks at files. That
  // order matters because the paths checked below are the plan's own, and gate() is what ties them
  // to the console user's home.
  Result<> preflight(const plan::Plan& plan) override {
    TRY(arm_if_unarmed());
    TRY(gate(plan, kPreflight));
    const plan::ManagedPaths& p = plan.managed_paths;
    const std::string plist = scope_plist();
    // The modes an existing file may have. The plist alone has a second one, so 0600 and 0644 both
    // pass for it, whereas the manifest and the pointer pass with 0600 alone.
    const std::pair<const std::string*, std::pair<std::uint32_t, std::optional<std::uint32_t>>> checks[] = {
        {&p.agentd_bin, {0755, std::nullopt}},
        {&plist, {0600, 0644}},
        {&p.installed_via_manifest, {0600, std::nullopt}},
        {&p.agentd_path_pointer, {0600, std::nullopt}},
    };
    for (const auto& [path, modes] : checks) {
      // A missing file is accepted, as on a first install. An existence query that fails ends the
      // preflight instead of counting as missing.
      if (TRY(os::fs::secure_exists(home_, *path))) TRY(os::fs::secure_validate(home_, *path, modes.first, modes.second));
    }
    // The Desktop already in place is not judged by its signature: the install replaces it, and one
    // its user altered or whose signature broke must not block the install that repairs it. The
    // backup proves itself restorable before anything is published.
    const desktop::DesktopHost host = desktop_host();
    TRY(desktop::validate_applications_path(host.canonical_path(), layout_.applications));
    return {};
  }

  // Where each write of the rest of the run lands: the agentd's atomic replacement in the home
  // (beside the old one until the exchange); in /Applications the new bundle's extraction and, while
  // the earlier bundle is backed up, its archive and the extraction that proves it restorable; and
  // the archive's copy and the earlier agentd's in the transaction's backup. The earlier bundle is
  // the user's: its size is an estimate (a tree that will not be walked counts as empty, and the
  // backup step judges it), and a file larger than a managed file may be counts at that bound.
  Result<> check_free_space(const plan::Plan& plan, const PrivateDir& transaction_dir,
                            std::optional<std::uint64_t> agentd_bytes,
                            std::optional<os::fs::SourceFile> archive) override {
    // With an agentd of 40 MB replacing one of 30 MB, and a bundle that expands to 300 MB
    // replacing one of 200 MB, the demands are 40 MB in the home, 300 + 2 * 200 = 700 MB in
    // /Applications and 200 + 30 = 230 MB in the transaction directory. When agentd_bytes or
    // archive is absent, its part is left out of all of them.
    std::vector<os::fs::SpaceDemand> demands;
    std::uint64_t previous_agentd = 0;
    if (agentd_bytes) {
      demands.push_back({home_.fd.get(), home_.path, *agentd_bytes});
      // A failed walk, a missing file or a folder at that name leaves previous_agentd at 0 and
      // does not stop the check.
      if (auto walked = os::fs::secure_walk_existing(home_, plan.managed_paths.agentd_bin); walked && *walked) {
        if (auto st = os::fs::stat_at((*walked)->parent.get(), (*walked)->leaf.c_str()); st && S_ISREG(st->st_mode)) {
          previous_agentd = std::min<std::uint64_t>(static_cast<std::uint64_t>(st->st_size), kMaxManagedFileBytes);
        }
      }
    }
    std::uint64_t previous_bundle = 0;
    std::optional<desktop::ApplicationsRoot> applications;  // open while the demands name it
    if (archive) {
      const desktop::DesktopHost host = desktop_host();
      // emplace stores the opened root in the optional declared outside this block, so its
      // descriptor is still open when require_room() uses the demand. A local here would close it
      // at the end of the block.
      const desktop::ApplicationsRoot& root = applications.emplace(TRY(desktop::open_applications_root(host)));
      // A failure here is returned, unlike a failed walk of the earlier bundle: without the new
      // bundle's expanded size there is no demand to state.
      const std::uint64_t expanded = TRY(desktop::desktop_archive_expansion(std::string(archive->path)));
      if (auto st = os::fs::stat_at(root.fd.get(), desktop::kBundleLeaf); st && S_ISDIR(st->st_mode)) {
        std::uint64_t sum = 0;
        auto walked = desktop::walk_bundle_tree(host.canonical_path(), "free_space", [&](const desktop::TreeEntry& e) -> Result<> {
          if (S_ISREG(e.st.st_mode)) sum += static_cast<std::uint64_t>(e.st.st_size);
          // Clamping after each file keeps the sum at or below kMaxArchiveExpansion between files,
          // so the doubling further down starts from a bounded number.
          if (sum > desktop::kMaxArchiveExpansion) sum = desktop::kMaxArchiveExpansion;
          return {};
        });
        // The partial sum of a walk that broke off is dropped, not used.
        if (walked) previous_bundle = sum;
      }
      demands.push_back({root.fd.get(), root.path, expanded + 2 * previous_bundle});
    }
    // Added even when both numbers are 0, so require_room() hears of the transaction directory in
    // every run. The demands hold raw descriptors, which is why home_, applications and
    // transaction_dir must all stay open until it returns.
    demands.push_back({transaction_dir.fd.get(), transaction_dir.path, previous_bundle + previous_agentd});
    return os::fs::require_room(demands);
  }

  Result<> desktop_in_place_check(const plan::Plan&) override {
    const desktop::DesktopHost host = desktop_host();
    return desktop::check_desktop_account(host.canonical_path(), host.console_uid, host.console_gid);
  }

  Result<> recovery_preflight(const plan::Plan& plan) override {
    // Keeps a deadline that is already armed, as preflight() does, but stops after gate(): the
    // files themselves are not examined, since an interrupted run may have left them in any state.
    TRY(arm_if_unarmed());
    return gate(plan, kRecovery);
  }

  Result<> transition_deadline() override {
    // Replaces whatever deadline is held with a new one of 120000 ms, two minutes, whereas
    // arm_if_unarmed() keeps an existing one. If arming fails, TRY returns before the assignment
    // and the earlier deadline stays.
    transition_ = TRY(os::process::arm_transition_deadline(120000ms));
    return {};
  }

  Result<std::string> managed_read(std::string_view path) override {
    // The content comes back as one string, so the size bound also limits how much memory a file
    // at a managed path can take.
    return os::fs::secure_read(home_, path, kMaxManagedFileBytes);
  }

  Result<std::string> managed_sha256(std::string_view path) override {
    return os::fs::secure_sha256(home_, path, kMaxManagedFileBytes);
  }

  Result<bool> managed_backup(std::string_view path, const PrivateDir& backup, std::string_view leaf,
                              bool executable) override {
    // A result of false means there was nothing to save and no leaf was written. Callers must tell
    // it apart from an error, because undoing the install then means removing the new file, not
    // restoring an old one.
    if (!TRY(os::fs::secure_exists(home_, path))) return false;
    TRY(os::fs::secure_backup(home_, path, kMaxManagedFileBytes, backup, leaf,
                          executable ? os::fs::LeafMode::executable : os::fs::LeafMode::data));
    return true;
  }

  Result<> managed_install(transaction::SourceFile source, std::string_view path, bool executable) override {
    // The parent folder has to exist before the atomic write can place anything in it. The modes
    // 0755 and 0600 written here are ones preflight() accepts, so a file installed with the right
    // flag passes the check of the next run.
    TRY(make_parent("managed_install", path));
    return os::fs::secure_atomic_write(home_, path, source, executable ? 0755 : 0600);
  }
  Result<> managed_write(std::string_view path, std::string_view bytes, bool executable) override {
    return write_managed("managed_write", path, bytes, executable);
  }
  // The backup leaf goes file to file into the managed path, under managed_write's name and
  // guarantee; a failed read of the leaf names the leaf, as reading it whole would.
  Result<> managed_restore(const PrivateDir& backup, std::string_view leaf, std::string_view path,
                           bool executable) override {
    // The leaf is opened before the home is touched, so a missing or unreadable backup fails with
    // the managed path unchanged. The flag maps to a LeafMode as in managed_backup(), so both
    // calls need the same flag for the same file.
    const os::sys::UniqueFd source = TRY(os::fs::private_leaf_open(
        backup, leaf, os::fs::LeafAccess::read_only, executable ? os::fs::LeafMode::executable : os::fs::LeafMode::data));
    // Held in a local so that the text outlives the SourceFile that names it.
    const std::string shown = backup.leaf_path(leaf);
    TRY(make_parent("managed_write", path));
    // A rollback must put the file back whatever the user left at its name: their FIFO, link or
    // folder there is moved aside (and reported), never a reason to leave the Mac unfinishable.
    const std::optional<os::fs::MovedAside> moved = TRY(os::fs::secure_reclaim_write(
        home_, path, transaction::SourceFile{source.get(), shown}, executable ? 0755 : 0600));
    // Without a report_ the line is dropped; the restore counts as done either way.
    if (moved && report_) report_(os::fs::moved_aside_line(*moved));
    return {};
  }
  // Likewise a file the install created and the rollback takes away: what the user left at its name
  // instead is moved aside (and reported), so that the name is empty again as before the run.
  Result<> managed_remove(std::string_view path) override {
    const std::optional<os::fs::MovedAside> moved = TRY(os::fs::secure_reclaim_remove(home_, path));
    if (moved && report_) report_(os::fs::moved_aside_line(*moved));
    return {};
  }

  Result<DesktopInstallIdentity> desktop_identity(const plan::Plan& plan) override {
    return desktop::compute_desktop_identity(desktop_host(), plan.managed_paths.desktop_app);
  }

  Result<> service_install(const plan::Plan&, std::string_view agentd_path, const PrivateDir& backup,
                           bool) override {
    const ConsoleDomain d = domain();
    return macos::service_install(ServiceScope{d, home_, durable_write_failed_}, std::string(agentd_path), backup);
  }

  Result<> service_health(const plan::Plan& plan, std::string_view agentd_path,
                          std::string_view expected_sha256) override {
    // The version comes from the plan's manifest, the path and digest from the caller, so all
    // three must describe the same agentd for the check to mean anything.
    return macos::service_health(domain(), std::string(agentd_path), std::string(expected_sha256), plan.manifest.version);
  }

  // The Wisp switch this run made must still stand when the Desktop is published and launched: the
  // roster belongs to agentd and the user, who may change it while the run goes on.
  Result<> confirm_switch(const PrivateDir& backup) {
    const ConsoleDomain d = domain();
    return adopted_runtime_confirm(ServiceScope{d, home_, durable_write_failed_}, backup);
  }

  Result<> service_rollback(const plan::Plan&, std::string_view agentd_path, const PrivateDir& backup) override {
    const ConsoleDomain d = domain();
    // Unlike the scopes of service_install() and confirm_switch(), this one also carries report_,
    // which gives the rollback a way to pass lines to the user.
    return macos::service_rollback(ServiceScope{d, home_, durable_write_failed_, report_}, std::string(agentd_path), backup);
  }

  Result<DesktopInstallIdentity> desktop_install(const plan::Plan& plan, os::fs::SourceFile archive,
                                                 std::string_view archive_sha256, const PrivateDir& backup,
                                                 bool) override {
    DesktopInstallIdentity installed =
        TRY(desktop::desktop_install(desktop_host(), plan.managed_paths.desktop_app, archive, archive_sha256, backup));
    // Runs once the Desktop install has succeeded, so a failure here returns an error and no
    // identity although the bundle was installed. Undoing that is left to the rollback, which
    // works from the same backup.
    TRY(confirm_switch(backup));
    return installed;
  }

  Result<> desktop_validate(const plan::Plan& plan, const plan::InstalledVia& existing) override {
    const auto fail = [](const char* text) { return std::unexpected(InstallerError::host_step("desktop_validate", text)); };
    // The checks on the record come first and the bundle's validation and tree digest last, so a
    // record that cannot be used is refused without reading the whole bundle.
    const plan::InstalledEntry* entry = nullptr;
    for (const auto& e : existing.entries) {
      // The first desktop_app entry decides and a later one is not looked at. Entries without a
      // component are passed over.
      if (e.component && *e.component == "desktop_app") {
        entry = &e;
        break;
      }
    }
    if (!entry) return fail("installed-via has no Desktop entry");
    if (!plan::same_path_components(entry->path, plan.managed_paths.desktop_app)) {
      return fail("installed-via Desktop path is not canonical");
    }
    // A digest can be compared only with one of its own kind. The value computed below is an
    // app-tree digest, so one recorded under another kind, or under none, is refused before the
    // bundle is read.
    if (!entry->digest_kind || *entry->digest_kind != "app_tree_v1") {
      return fail("installed-via Desktop digest_kind is not app_tree_v1");
    }
    if (!entry->sha256) return fail("installed-via Desktop has no digest");
    const desktop::DesktopHost host = desktop_host();
    TRY(desktop::validate_desktop_bundle(host, host.canonical_path()));
    // The texts must match exactly, so a recorded digest in upper case would not equal the same
    // digest computed in lower case.
    if (TRY(desktop::desktop_app_tree_digest(host.canonical_path())) != *entry->sha256) {
      return fail("canonical Desktop app-tree digest does not match installed-via");
    }
    return {};
  }

  Result<> desktop_rollback(const plan::Plan&, const PrivateDir& backup) override {
    const auto host = desktop_host();
    // A failed restore returns here, before any attempt to open the earlier bundle.
    TRY(desktop::desktop_rollback(host, backup));
    // The earlier bundle is back exactly; opening it again is a courtesy to its user, not part of
    // the restore: a failure is said, and the rollback stands.
    const auto d = domain();
    if (auto reopened = desktop::reopen_previous_desktop(desktop::LaunchHost{host, d, home_}, backup); !reopened) {
      say("[halcyra-installer] the earlier Halcyra Desktop was put back but could not be opened again: " +
          reopened.error().message() + "; open it from /Applications\n");
    }
    return {};
  }

  void claude_code_push_setup(const plan::Plan& plan) override {
    const std::string& agentd = plan.managed_paths.agentd_bin;
    // The command is not run for such a path. The path is shown through lossy_utf8() so that the
    // reported line stays printable text.
    if (!base::is_utf8(agentd)) {
      say("[halcyra-installer] claude code task notifications skipped: agentd path " + base::lossy_utf8(agentd) +
          " is not UTF-8\n");
      return;
    }
    auto out = agentd_claude_code_push_setup(domain(), agentd, generation_);
    // Two kinds of failure end in one message: the command could not be run at all, or it ran
    // without success, and then its exit code and trimmed standard error become the text. Neither
    // reaches the caller, because this method returns nothing and the install goes on.
    std::optional<InstallerError> error;
    if (!out) {
      error = out.error();
    } else if (!out->succeeded()) {
      // With a generation the program started is env, with agentd among its arguments, so env is
      // the name that goes with the exit code.
      const std::string program = generation_ ? layout_.env : agentd;
      error = InstallerError::host_step("claude_code_push_route", program + " exited " + exit_code_text(out->exit_code()) +
                                                                      ": " + lossy_trimmed(out->stderr_bytes));
    }
    if (error) {
      say("[halcyra-installer] claude code task notifications were not connected: " + error->message() +
          "; run `halcyra-agentd claude-code-push-setup` from your own session to retry\n");
      return;
    }
    say("[halcyra-installer] claude code task notification route: " + lossy_trimmed(out->stdout_bytes) + "\n");
  }

  Result<DesktopLaunchReceipt> desktop_launch(const plan::Plan&, const DesktopInstallIdentity& identity,
                                              const PrivateDir& backup, std::string_view generation) override {
    // Asked again right before the launch, since the roster may have changed after the check in
    // desktop_install(). If the switch no longer stands, the Desktop is not started.
    TRY(confirm_switch(backup));
    const auto host = desktop_host();
    const auto d = domain();
    return desktop::desktop_launch(desktop::LaunchHost{host, d, home_}, identity, backup, generation);
  }

  Result<LaunchRecoveryOutcome> desktop_launch_recovery_probe(const plan::Plan&, const DesktopInstallIdentity& identity,
                                                              const PrivateDir& backup,
                                                              std::string_view generation) override {
    // Works from the identity, the backup and the generation, with no receipt, since an
    // interrupted launch may not have left one.
    const auto host = desktop_host();
    const auto d = domain();
    return desktop::desktop_launch_recovery_probe(desktop::LaunchHost{host, d, home_}, identity, backup, generation);
  }

  Result<DesktopGenerationProbe> desktop_launch_generation_check(const plan::Plan&,
                                                                 const DesktopInstallIdentity& identity,
                                                                 const DesktopLaunchReceipt& receipt) override {
    const auto host = desktop_host();
    const auto d = domain();
    return desktop::desktop_launch_generation_check(desktop::LaunchHost{host, d, home_}, identity, receipt);
  }

  // The receipt may be empty, and the backup and the generation are then what is left to tell
  // which launch to undo.
  Result<> desktop_launch_rollback(const plan::Plan&, const std::optional<DesktopLaunchReceipt>& receipt,
                                   const PrivateDir& backup, std::string_view generation) override {
    const auto host = desktop_host();
    const auto d = domain();
    return desktop::desktop_launch_rollback(desktop::LaunchHost{host, d, home_}, receipt, backup, generation);
  }

  Result<> finalize_platform(const plan::Plan& plan) override {
    const plan::ManagedPaths& p = plan.managed_paths;
    const std::string plist = scope_plist();
    // The modes are those of preflight(), and a missing file is accepted here too. The checks
    // stand before the restart so that the agent is not started on an agentd whose mode was
    // restored wrongly.
    if (TRY(os::fs::secure_exists(home_, p.agentd_bin))) TRY(os::fs::secure_validate(home_, p.agentd_bin, 0755));
    if (TRY(os::fs::secure_exists(home_, plist))) TRY(os::fs::secure_validate(home_, plist, 0600, 0644));
    if (TRY(os::fs::secure_exists(home_, p.installed_via_manifest))) {
      TRY(os::fs::secure_validate(home_, p.installed_via_manifest, 0600));
    }
    if (TRY(os::fs::secure_exists(home_, p.agentd_path_pointer))) {
      TRY(os::fs::secure_validate(home_, p.agentd_path_pointer, 0600));
    }
    // The agentd is back as it was; so must be the agent that runs it.
    return restart_agent_onto_restored_binary(domain(), home_, p.agentd_bin);
  }

 private:
  ConsoleDomain domain() { return ConsoleDomain{layout_, user_, transition_}; }
  desktop::DesktopHost desktop_host() const {
    return {layout_, user_.uid, user_.gid, transition_, ConsoleDomain{layout_, user_, transition_}};
  }
  // The plist path is derived from the opened home and not taken from the plan, whose
  // service_manifest gate() requires to be absent.
  std::string scope_plist() const { return home_.path + "/Library/LaunchAgents/ai.halcyra.agentd.plist"; }
  void say(const std::string& line) const {
    if (report_) report_(line);
  }

  Result<> arm_if_unarmed() {
    // 1800000 ms is 30 minutes. A deadline already held is left alone, so a second call does not
    // extend it.
    if (!transition_) transition_ = TRY(os::process::arm_transition_deadline(1800000ms));
    return {};
  }

  // Goes from the process to the plan's scope to its paths, and the first refusal wins: a run
  // without root hears of that even when its paths are wrong too.
  Result<> gate(const plan::Plan& plan, const Words& w) const {
    const auto fail = [&](const char* text) { return std::unexpected(InstallerError::host_step(w.step, text)); };
    if (::geteuid() != 0) return fail(w.root);
    if (plan.platform.host_os != "macos" || plan.platform.service_scope != "user") return fail(w.scope);
    const plan::ManagedPaths expected = plan::macos_package_paths(user_.home, layout_);
    const plan::ManagedPaths& p = plan.managed_paths;
    // Compares path components, not raw text. The Desktop path must match both the expected one
    // and Halcyra.app under the layout's applications folder. The other operations use the plan's
    // paths as they stand, so leaving a comparison out would let a plan direct writes made as root
    // to another place.
    const bool same = plan::same_path_components(p.agentd_bin, expected.agentd_bin) &&
                      plan::same_path_components(p.desktop_app, expected.desktop_app) &&
                      plan::same_path_components(p.desktop_app, layout_.applications + "/Halcyra.app") &&
                      plan::same_path_components(p.installed_via_manifest, expected.installed_via_manifest) &&
                      plan::same_path_components(p.agentd_path_pointer, expected.agentd_path_pointer) &&
                      !p.service_manifest;
    if (!same) return fail(w.paths);
    return {};
  }

  Result<> make_parent(const char* step, std::string_view path) {
    const auto split = base::split_parent_leaf(path);
    // A path directly under the root, such as "/x", is refused like one that cannot be split, so
    // secure_mkdir() is not asked to make "/". The step labels this refusal alone; a failure of
    // secure_mkdir() is returned as it is.
    if (!split || split->parent == "/") {
      return std::unexpected(InstallerError::host_step(step, "destination has no parent"));
    }
    return os::fs::secure_mkdir(home_, split->parent);
  }

  Result<> write_managed(const char* step, std::string_view path, std::string_view bytes, bool executable) {
    // The step reaches make_parent() alone, so a failure of the write itself does not carry it.
    TRY(make_parent(step, path));
    return os::fs::secure_atomic_write(home_, path, bytes, executable ? 0755 : 0600);
  }

  os::HostLayout layout_;
  transaction::ConsoleUserIdentity user_;
  os::fs::ManagedRoot home_;
  // The factory fills this on every call; claude_code_push_setup() also handles the empty case.
  std::optional<std::uint64_t> generation_;
  transaction::ReportLine report_;
  // Empty until a preflight or transition_deadline() arms it. domain() and desktop_host() pass it
  // on as it is, empty included, so operations that run commands belong after the arming.
  std::optional<os::process::TransitionDeadline> transition_;
  bool durable_write_failed_ = false;
};

}  // namespace

transaction::PlatformFactory macos_pkg_platform_factory(os::HostLayout layout, transaction::ReportLine report) {
  return [layout = std::move(layout), report = std::move(report)](const transaction::ConsoleUserIdentity& user,
                                                                  std::uint64_t generation)
             -> Result<std::unique_ptr<transaction::InstallPlatform>> {
    // Each call opens the home anew and moves it into the platform, while layout and report are
    // copied so that the factory can be called again. If the home cannot be opened, no platform is
    // made.
    os::fs::ManagedRoot home = TRY(os::fs::secure_root(user.home, user.uid, user.gid));
    return std::make_unique<MacosPkgPlatform>(layout, user, std::move(home), generation, report);
  };
}

}  // namespace halcyra::macos::pkg
