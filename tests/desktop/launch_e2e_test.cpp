// The launch end to end on the simulated host: a real launchd supervisor starts the installed
// executable (a real program whose name is not ASCII) as the console user; the receipt must name
// exactly that process generation, the recovery probe must tell the cut points apart, and the
// rollback must stop exactly that generation and remove the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <filesystem>
#include <thread>

#include "desktop_fixture.hpp"
#include "os/fs/managed_root.hpp"
#include "macos/desktop/desktop_launch.hpp"
#include "macos/desktop/desktop_publish.hpp"
#include "macos/launchd/launchctl_print.hpp"
#include "macos/launchd/service_generation.hpp"
#include "os/process/bounded_command.hpp"
#include "os/sys/syscalls.hpp"
#include "support/private_dir.hpp"
#include "support/simulated_host.hpp"

namespace halcyra::macos::desktop {
namespace {

namespace sfs = std::filesystem;
using O = LaunchRecoveryOutcome;

const std::string kExecutable = "Halcyr\xC3\xA4";  // "Halcyrä"
const std::string kGen = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void own(const std::string& path, std::uint32_t uid, std::uint32_t gid) { ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path; }

class LaunchE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    HALCYRA_REQUIRE_ROOT();
    sim_ = std::make_unique<testing::SimulatedHost>();
    // Apple's lsof prints bytes outside printable ASCII as \xNN, which the executable's name holds.
    ::unlink(sim_->path("/usr/sbin/lsof").c_str());
    ASSERT_EQ(::symlink(testing::source_path("tests/desktop/lsof_standin.sh").c_str(), sim_->path("/usr/sbin/lsof").c_str()), 0);
    const auto user = sim_->console_user();
    home_ = sim_->home(user.name);
    desktop_ = std::make_unique<DesktopHost>(DesktopHost{os::HostLayout::rooted(sim_->root()), user.uid, user.gid, std::nullopt, std::nullopt});
    identity_ = transaction::ConsoleUserIdentity{user.name, home_, user.uid, user.gid};
    domain_ = std::make_unique<ConsoleDomain>(ConsoleDomain{desktop_->layout, identity_, transition_});
    backup_ = testing::private_dir(tmp_ / "backup");
    install_bundle();
    write_home_files();
    auto root = os::fs::secure_root(home_, user.uid, user.gid);
    ASSERT_TRUE(root.has_value()) << root.error().message();
    home_root_ = std::move(*root);
  }

  void TearDown() override {
    if (started_pid_ > 0) ::kill(started_pid_, SIGKILL);
  }

  void install_bundle() {
    const std::string src = tmp_ / "src/Halcyra.app";
    sfs::create_directories(src + "/Contents/MacOS");
    testing::write_file(src + "/Contents/Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                        "<key>CFBundleExecutable</key>\n<string>" + kExecutable + "</string>\n"
                        "<key>CFBundleIdentifier</key>\n<string>ai.halcyra.desktop</string>\n"
                        "</dict>\n</plist>\n", 0644);
    // The simulated host's binary under any other name is an app that runs until it is told to stop.
    sfs::copy_file(testing::SimulatedHost::testhost_binary(), src + "/Contents/MacOS/" + kExecutable);
    ::chmod((src + "/Contents/MacOS/" + kExecutable).c_str(), 0755);
    run({testing::SimulatedHost::testhost_binary(), "seal", "--team", "HALCYRA123", src});
    const std::string zip = tmp_ / "Halcyra.zip";
    run({desktop_->layout.ditto, "-c", "-k", "--sequesterRsrc", "--keepParent", src, zip});
    const testing::OpenArchive archive(zip);
    auto id = desktop_install(*desktop_, desktop_->canonical_path(), archive.source(), testing::file_sha256(zip), backup_);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    installed_ = *id;
  }

  void write_home_files() {
    const auto u = sim_->console_user();
    for (const char* d : {"/.halcyra", "/Library", "/Library/LaunchAgents"}) {
      ::mkdir((home_ + d).c_str(), 0700);
      own(home_ + d, u.uid, u.gid);
    }
    for (const char* f : {"/.halcyra/installed-via-halcyra.json", "/Library/LaunchAgents/ai.halcyra.agentd.plist"}) {
      testing::write_file(home_ + f, "{}", 0600);
      own(home_ + f, u.uid, u.gid);
    }
  }

  static void run(const std::vector<std::string>& argv) {
    auto out = os::process::run_with_timeout("t", argv[0], {argv.begin() + 1, argv.end()}, std::nullopt, std::chrono::seconds(60));
    ASSERT_TRUE(out && out->succeeded()) << argv[0] << (out ? out->stderr_bytes : out.error().display());
  }

  LaunchHost host() const { return LaunchHost{*desktop_, *domain_, home_root_}; }
  std::string exe() const { return desktop_->canonical_path() + "/Contents/MacOS/" + kExecutable; }
  std::string label() const { return "ai.halcyra.desktop.install-launch." + kGen; }
  std::string plist() const { return home_ + "/.halcyra/install-launch/" + label() + ".plist"; }
  bool registered() const {
    return sim_->launchctl_as_console({"print", "gui/" + std::to_string(identity_.uid) + "/" + label()}).status == 0;
  }
  // The process launchd runs under this transaction's label, if any.
  std::optional<PrintedProcess> running() const {
    const auto out = sim_->launchctl_as_console({"print", "gui/" + std::to_string(identity_.uid) + "/" + label()});
    if (out.status != 0) return std::nullopt;
    auto parsed = parse_print(out.out);
    return parsed ? *parsed : std::nullopt;
  }
  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  testing::TempDir tmp_;
  std::unique_ptr<testing::SimulatedHost> sim_;
  std::string home_;
  std::unique_ptr<DesktopHost> desktop_;
  transaction::ConsoleUserIdentity identity_;
  std::optional<os::process::TransitionDeadline> transition_;
  std::unique_ptr<ConsoleDomain> domain_;
  os::fs::PrivateDir backup_;
  os::fs::ManagedRoot home_root_;
  DesktopInstallIdentity installed_;
  pid_t started_pid_ = -1;
};

// A Desktop that has exited and is not reaped yet still answers kill(pid, 0), and lsof fails on
// it: it is not running, not of an indeterminate generation (which stopped a failed upgrade's
// rollback and left it to recovery).
TEST_F(LaunchE2e, AnExitedUnreapedProcessIsNotRunning) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  for (int i = 0; i < 200; ++i) {
    auto state = os::sys::process_group_state(child);
    if (state && state->zombie) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto probe = probe_desktop_generation(host(), child, exe(), installed_.bundle_identifier, kGen);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(std::holds_alternative<DesktopGenerationProbe::NotRunning>(probe.value));
}

TEST_F(LaunchE2e, LaunchBindsTheExactGenerationAndRollbackStopsExactlyIt) {
  auto before = desktop_launch_recovery_probe(host(), installed_, backup_, kGen);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(std::holds_alternative<O::NotStarted>(before->value));

  auto receipt = desktop_launch(host(), installed_, backup_, kGen);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  started_pid_ = static_cast<pid_t>(receipt->pid);
  EXPECT_EQ(receipt->transaction_generation, kGen);
  EXPECT_EQ(receipt->executable_path, exe());
  EXPECT_EQ(os::sys::process_path(started_pid_).value_or(""), exe());
  EXPECT_EQ(process_start_identity(started_pid_).value().value_or(""), receipt->start_identity);
  EXPECT_EQ(testing::slurp(plist()), install_launch_plist(label(), exe()));
  auto recorded = parse_provisional_receipt(testing::slurp(backup_.leaf_path(kProvisionalReceiptLeaf)));
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->pid, receipt->pid);
  EXPECT_EQ(recorded->start_identity, receipt->start_identity);

  auto started = desktop_launch_recovery_probe(host(), installed_, backup_, kGen);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(std::holds_alternative<O::Started>(started->value));
  EXPECT_EQ(std::get<O::Started>(started->value).receipt, *receipt);
  EXPECT_TRUE(std::holds_alternative<DesktopGenerationProbe::Exact>(
      desktop_launch_generation_check(host(), installed_, *receipt).value));

  // A receipt naming the same pid with another start identity is another process generation.
  DesktopLaunchProvisionalReceipt reused = *recorded;
  reused.start_identity = "1:1";
  ASSERT_TRUE(os::fs::private_leaf_write(backup_, kProvisionalReceiptLeaf, provisional_receipt_text(reused), os::fs::LeafMode::data));
  auto other = desktop_launch_recovery_probe(host(), installed_, backup_, kGen);
  ASSERT_TRUE(std::holds_alternative<O::Undecided>(other->value));
  EXPECT_EQ(std::get<O::Undecided>(other->value).message, "durable provisional pid belongs to another process generation");
  // ... and gives no authority to stop the live one.
  auto refused = desktop_launch_rollback(host(), std::nullopt, backup_, kGen);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().ends_with("replacement generation does not match durable Desktop launch authority"))
      << refused.error().message();
  EXPECT_TRUE(alive(started_pid_));
  ASSERT_TRUE(os::fs::private_leaf_write(backup_, kProvisionalReceiptLeaf, provisional_receipt_text(*recorded), os::fs::LeafMode::data));

  auto rolled = desktop_launch_rollback(host(), *receipt, backup_, kGen);
  ASSERT_TRUE(rolled.has_value()) << rolled.error().message();
  for (int i = 0; i < 50 && alive(started_pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(started_pid_) && process_start_identity(started_pid_).value() == receipt->start_identity);
  EXPECT_FALSE(registered());
  EXPECT_FALSE(sfs::exists(plist()));

  // The receipt stays; its process is gone: a prepared job at most, and rollback is repeatable.
  auto after = desktop_launch_recovery_probe(host(), installed_, backup_, kGen);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(std::holds_alternative<O::PreparedJob>(after->value));
  EXPECT_TRUE(desktop_launch_rollback(host(), *receipt, backup_, kGen).has_value());
}

// Every command inside the launch window gets what is left of it: an lsof that never answers costs
// the window (6 s), not lsof's own minute for each probe.
TEST_F(LaunchE2e, AProbeThatNeverAnswersEndsWithTheLaunchWindow) {
  const std::string hang = tmp_ / "lsof-hangs.sh";
  testing::write_file(hang, "#!/bin/sh\nexec /bin/sleep 300\n", 0755);
  ASSERT_EQ(::unlink(sim_->path("/usr/sbin/lsof").c_str()), 0);
  ASSERT_EQ(::symlink(hang.c_str(), sim_->path("/usr/sbin/lsof").c_str()), 0);
  const auto start = std::chrono::steady_clock::now();
  auto receipt = desktop_launch(host(), installed_, backup_, kGen);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().step(), "desktop_launch") << receipt.error().message();
  EXPECT_LT(took, std::chrono::seconds(30));
  auto rolled = desktop_launch_rollback(host(), std::nullopt, backup_, kGen);
  EXPECT_TRUE(rolled.has_value()) << rolled.error().message();
  EXPECT_FALSE(registered());
}

std::atomic<int> g_syncs{0};
int g_cut_at = 0;
constexpr int kCut = 77;
int cut_hook(int, os::sys::SyncKind) {
  if (++g_syncs == g_cut_at) ::_exit(kCut);
  return 0;
}

// Runs `step` in a child that ends itself at its n-th durable write; true when it was cut there,
// false when it ran to the end and succeeded.
template <class Step>
bool cut_at(int n, Step step) {
  const pid_t child = ::fork();
  if (child == 0) {
    g_syncs = 0;
    g_cut_at = n;
    os::sys::set_durability_hook(&cut_hook);
    ::_exit(step() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == kCut || WEXITSTATUS(status) == 0)) << "n=" << n;
  return WIFEXITED(status) && WEXITSTATUS(status) == kCut;
}

// A launch cut at each of its durable writes (in a child that ends itself there): the recovery
// probe names exactly the state the durable receipt holds, never "undecided", and the rollback
// stops exactly the started generation. A job bootstrapped before its process was recorded keeps
// running under launchd: its rollback, itself cut at each of its own durable writes and run again,
// binds that process to the receipt and stops it.
TEST_F(LaunchE2e, LaunchCutAtEveryDurableWriteIsNamedByRecovery) {
  int n = 1;
  std::map<std::string, int> seen;
  for (;; ++n) {
    const bool cut = cut_at(n, [&] { return desktop_launch(host(), installed_, backup_, kGen).has_value(); });
    std::optional<DesktopLaunchProvisionalReceipt> recorded;
    if (sfs::exists(backup_.leaf_path(kProvisionalReceiptLeaf))) {
      auto parsed = parse_provisional_receipt(testing::slurp(backup_.leaf_path(kProvisionalReceiptLeaf)));
      ASSERT_TRUE(parsed.has_value()) << "n=" << n;
      recorded = *parsed;
    }
    auto probe = desktop_launch_recovery_probe(host(), installed_, backup_, kGen);
    ASSERT_TRUE(probe.has_value()) << "n=" << n;
    if (!recorded) {
      EXPECT_TRUE(std::holds_alternative<O::NotStarted>(probe->value)) << "n=" << n;
      EXPECT_FALSE(registered()) << "n=" << n;
      EXPECT_FALSE(sfs::exists(plist())) << "n=" << n << ": a job definition no rollback knows of";
      seen["not started"]++;
    } else if (!recorded->start_identity) {
      EXPECT_TRUE(std::holds_alternative<O::PreparedJob>(probe->value)) << "n=" << n;
      const std::optional<PrintedProcess> live = running();
      for (int m = 1; cut_at(m, [&] { return desktop_launch_rollback(host(), std::nullopt, backup_, kGen).has_value(); });
           ++m) {
      }
      auto rolled = desktop_launch_rollback(host(), std::nullopt, backup_, kGen);
      ASSERT_TRUE(rolled.has_value()) << "n=" << n << ": " << rolled.error().message();
      EXPECT_FALSE(registered()) << "n=" << n;
      if (live) {
        for (int i = 0; i < 250 && alive(live->pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(alive(live->pid)) << "n=" << n;
        seen["prepared job, running"]++;
      }
      seen["prepared job"]++;
    } else {
      ASSERT_TRUE(std::holds_alternative<O::Started>(probe->value)) << "n=" << n;
      const DesktopLaunchReceipt receipt = std::get<O::Started>(probe->value).receipt;
      EXPECT_EQ(static_cast<std::uint32_t>(receipt.pid), *recorded->pid);
      ASSERT_TRUE(desktop_launch_rollback(host(), receipt, backup_, kGen).has_value()) << "n=" << n;
      EXPECT_FALSE(registered()) << "n=" << n;
      const auto pid = static_cast<pid_t>(receipt.pid);
      for (int i = 0; i < 250 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_NE(process_start_identity(pid).value().value_or(""), receipt.start_identity) << "n=" << n;
      seen["started"]++;
    }
    ::unlink(backup_.leaf_path(kProvisionalReceiptLeaf).c_str());
    ASSERT_TRUE(purge_install_launch_jobs(host()).has_value());
    if (!cut) break;
  }
  EXPECT_GE(seen["not started"], 1);
  EXPECT_GE(seen["prepared job"], 2);
  EXPECT_GE(seen["prepared job, running"], 1);  // the kill between the bootstrap and the receipt's rewrite
  EXPECT_GE(seen["started"], 2);  // the cut after the final receipt, and the uncut run
  std::printf("durable points of a launch: %d\n", n - 1);
}

// A launch cut while its purge removes an earlier install's property list, before this run's
// receipt exists: the rollback has no job to stop, but it must not leave the removal's placeholder.
TEST_F(LaunchE2e, RollbackOfALaunchCutInsideThePurgeLeavesNoPlaceholder) {
  const auto u = sim_->console_user();
  const std::string folder = home_ + "/.halcyra/install-launch";
  const std::string earlier = folder + "/ai.halcyra.desktop.install-launch." + std::string(64, 'e') + ".plist";
  int cuts_before_receipt = 0;
  for (int n = 1;; ++n) {
    ::mkdir(folder.c_str(), 0700);
    own(folder, u.uid, u.gid);
    if (!sfs::exists(earlier)) {
      testing::write_file(earlier, "earlier", 0600);
      own(earlier, u.uid, u.gid);
    }
    const bool cut = cut_at(n, [&] { return desktop_launch(host(), installed_, backup_, kGen).has_value(); });
    ASSERT_TRUE(cut) << "the launch ended before its receipt";
    if (sfs::exists(backup_.leaf_path(kProvisionalReceiptLeaf))) break;
    ++cuts_before_receipt;
    auto rolled = desktop_launch_rollback(host(), std::nullopt, backup_, kGen);
    ASSERT_TRUE(rolled.has_value()) << "n=" << n << ": " << rolled.error().message();
    for (const auto& e : sfs::directory_iterator(folder)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".halcyra-installer")) << "n=" << n << ": " << e.path();
    }
  }
  EXPECT_GE(cuts_before_receipt, 1);
  ::unlink(backup_.leaf_path(kProvisionalReceiptLeaf).c_str());
  ASSERT_TRUE(purge_install_launch_jobs(host()).has_value());
}

TEST_F(LaunchE2e, ProcessAliveWithoutItsLabelIsNotStoppedBlindly) {
  auto receipt = desktop_launch(host(), installed_, backup_, kGen);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  started_pid_ = static_cast<pid_t>(receipt->pid);
  sim_->scenario("launchd-survive-bootout", label() + "\n");
  ASSERT_EQ(sim_->launchctl_as_console({"bootout", "gui/" + std::to_string(identity_.uid) + "/" + label()}).status, 0);
  ASSERT_TRUE(alive(started_pid_));
  auto r = desktop_launch_rollback(host(), *receipt, backup_, kGen);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().ends_with("exact Desktop generation is alive without its launchd label"))
      << r.error().message();
}

TEST_F(LaunchE2e, ProvisionalReceiptStatesSeenByRecovery) {
  const auto probe = [&](const std::string& text) {
    EXPECT_TRUE(os::fs::private_leaf_write(backup_, kProvisionalReceiptLeaf, text, os::fs::LeafMode::data).has_value());
    return desktop_launch_recovery_probe(host(), installed_, backup_, kGen).value();
  };
  DesktopLaunchProvisionalReceipt r{kGen, label(), std::nullopt, std::nullopt, exe(), "ai.halcyra.desktop"};
  EXPECT_TRUE(std::holds_alternative<O::PreparedJob>(probe(provisional_receipt_text(r)).value));
  r.pid = 4242;
  EXPECT_TRUE(std::holds_alternative<O::PreparedJob>(probe(provisional_receipt_text(r)).value));
  r.pid.reset();
  r.start_identity = "1:1";
  auto o = probe(provisional_receipt_text(r));
  ASSERT_TRUE(std::holds_alternative<O::Undecided>(o.value));
  EXPECT_EQ(std::get<O::Undecided>(o.value).message, "durable provisional start identity exists without a pid");
  r.start_identity.reset();
  r.bundle_identifier = "other";
  o = probe(provisional_receipt_text(r));
  EXPECT_EQ(std::get<O::Undecided>(o.value).message, "durable provisional receipt does not match this transaction");
  o = probe("{");
  ASSERT_TRUE(std::holds_alternative<O::Undecided>(o.value));
  EXPECT_TRUE(std::get<O::Undecided>(o.value).message.starts_with("invalid durable provisional receipt: "));

  // A generation that is not 64 hex digits is refused before anything is written.
  ::unlink(backup_.leaf_path(kProvisionalReceiptLeaf).c_str());
  for (const std::string& bad : {kGen.substr(1), kGen.substr(1) + "g"}) {
    auto l = desktop_launch(host(), installed_, backup_, bad);
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(l.error().message().ends_with("transaction generation is not a canonical SHA256 identity"));
    EXPECT_FALSE(sfs::exists(backup_.leaf_path(kProvisionalReceiptLeaf)));
    EXPECT_FALSE(sfs::exists(home_ + "/.halcyra/install-launch"));
  }
}

}  // namespace
}  // namespace halcyra::macos::desktop
