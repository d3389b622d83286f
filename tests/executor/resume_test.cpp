// States that a failure or an interruption can leave and that a later run must always be able to
// finish: a launch rollback repeated after its first attempt already stopped the process, a stray
// launch receipt of another generation met by the rollback, an interrupted repair, and a journal
// that cannot be written when the failure path starts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "executor/txn_fixture.hpp"
#include "os/sys/syscalls.hpp"
#include "transaction/rollback.hpp"

namespace halcyra::testing {
namespace {

using transaction::RollbackAction;
using transaction::TransactionStatus;

enum class Next { SamePackage, RecoveryOnly, OtherPackage };

std::string next_name(Next n) {
  switch (n) {
    case Next::SamePackage: return "same_package";
    case Next::RecoveryOnly: return "recovery_only";
    case Next::OtherPackage: return "other_package";
  }
  return "unknown";
}

class ResumeTest : public ::testing::TestWithParam<Next> {
 protected:
  void SetUp() override { HALCYRA_REQUIRE_ROOT(); }

  static transaction::TransactionJournal journal_of(const TxnHost& host, const Release& r) {
    auto j = transaction::parse_journal(read_file(host.transaction_dir(r) + "/transaction-journal.json"));
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().message());
    return j ? *j : transaction::TransactionJournal{};
  }

  static int launches(const TxnHost& host) {
    int n = 0;
    for (const auto& [path, file] : host.snapshot()) n += path.starts_with("state/launch-") ? 1 : 0;
    return n;
  }

  // The next run after the failed one: it must finish the transaction left behind. `restored` is
  // the host as it was before the failed run.
  void finish(TxnHost& host, const Release& r, const FileTree& restored, plan::PlanMode mode) {
    switch (GetParam()) {
      case Next::SamePackage: {
        const auto run = host.run(r, false, mode);
        ASSERT_TRUE(run.has_value()) << run.error().message();
        EXPECT_EQ(read_file(host.paths().agentd_bin), r.agentd);
        EXPECT_EQ(launches(host), 1);
        break;
      }
      case Next::RecoveryOnly: {
        const auto run = host.run(r, true);
        ASSERT_TRUE(run.has_value()) << run.error().message();
        EXPECT_EQ(tree_diff(restored, host.snapshot()), "");
        break;
      }
      case Next::OtherPackage: {
        const Release other(server, "1.6.0");
        const auto blocked = host.run(other);
        ASSERT_FALSE(blocked.has_value());
        EXPECT_EQ(blocked.error().step(), "transaction_predecessor_recovery") << blocked.error().message();
        ASSERT_TRUE(host.run(r, true).has_value());
        EXPECT_EQ(tree_diff(restored, host.snapshot()), "");
        const auto run = host.run(other);
        ASSERT_TRUE(run.has_value()) << run.error().message();
        EXPECT_EQ(read_file(host.paths().agentd_bin), other.agentd);
        break;
      }
    }
    EXPECT_TRUE(host.transaction_area().empty()) << ::testing::PrintToString(host.transaction_area());
  }

  LoopbackHttpServer server;
};

// The first launch rollback stops the process and is then cut off (here: reports a failure after
// its work) before the cursor advances. Repeating it finds the process gone: the launch is already
// stopped, and only the job removal is left.
TEST_P(ResumeTest, LaunchRollbackRepeatsAfterItStoppedTheProcess) {
  TxnHost host;
  const Release r(server, "1.5.0");
  host.script->fail_at("desktop_launch_generation_check", 1, injected("desktop_launch_generation_check"));
  host.script->fail_after("desktop_launch_rollback", 1, injected("desktop_launch_rollback"));
  const auto first = host.run(r);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), errors::ErrorKind::TransactionFailed);
  EXPECT_EQ(launches(host), 0);
  const auto j = journal_of(host, r);
  EXPECT_EQ(j.status, TransactionStatus::RecoveryRequired);
  ASSERT_TRUE(j.rollback.has_value());
  EXPECT_EQ(j.rollback->in_progress, RollbackAction::DesktopLaunch);
  host.script->failures.clear();
  host.script->failures_after.clear();
  finish(host, r, FileTree{}, plan::PlanMode::Install);
}

// A launch receipt of another transaction generation found by the rollback's probe is refused
// before it is stored: the journal stays valid and, once the stray receipt is gone, finishable.
TEST_P(ResumeTest, ForeignLaunchReceiptIsNeverStored) {
  TxnHost host;
  const Release r(server, "1.5.0");
  const std::string receipt = host.transaction_dir(r) + "/backup/launch.receipt";
  host.script->fail_at("desktop_launch", 1, injected("desktop_launch"));
  host.script->on_call = [&](const std::string& op) {
    if (op != "desktop_launch_recovery_probe") return;
    write_file(receipt,
               std::string(64, 'f') + "\n4242\n1700000000:1\n" + host.paths().desktop_app +
                   "/Contents/MacOS/Halcyra.app\ncom.example.stray",
               0600);
  };
  const auto first = host.run(r);
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().message().find("belongs to a different transaction generation"), std::string::npos)
      << first.error().message();
  const auto j = journal_of(host, r);
  EXPECT_EQ(j.status, TransactionStatus::RecoveryRequired);
  EXPECT_FALSE(j.desktop_launch_receipt.has_value());
  host.script->on_call = nullptr;
  host.script->failures.clear();
  ASSERT_EQ(::unlink(receipt.c_str()), 0);
  finish(host, r, FileTree{}, plan::PlanMode::Install);
}

// A repair whose health check and service rollback both fail leaves a "recovery_required" repair
// journal: the same repair, recovery-only and the predecessor scan must all accept it.
TEST_P(ResumeTest, InterruptedRepairIsFinished) {
  TxnHost host;
  const Release r(server, "1.5.0");
  host.install_previous(r);
  const FileTree before = host.snapshot();
  host.script->fail_at("service_health", 1, injected("service_health"));
  host.script->fail_at("service_rollback", 1, injected("service_rollback"));
  const auto first = host.run(r, false, plan::PlanMode::Repair);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), errors::ErrorKind::TransactionFailed);
  const auto j = journal_of(host, r);
  EXPECT_EQ(j.mode, plan::PlanMode::Repair);
  EXPECT_EQ(j.status, TransactionStatus::RecoveryRequired);
  host.script->failures.clear();
  finish(host, r, before, plan::PlanMode::Repair);
}

// An install of the same package shares the repair's directory: it undoes the repair from the
// repair's own journal, then installs.
TEST_F(ResumeTest, InterruptedRepairGivesWayToAnInstallOfTheSamePackage) {
  TxnHost host;
  const Release r(server, "1.5.0");
  host.install_previous(r);
  host.script->fail_at("service_health", 1, injected("service_health"));
  host.script->fail_at("service_rollback", 1, injected("service_rollback"));
  ASSERT_FALSE(host.run(r, false, plan::PlanMode::Repair).has_value());
  host.script->failures.clear();
  host.script->calls.clear();
  const auto run = host.run(r);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_TRUE(host.script->called("service_rollback"));
  EXPECT_EQ(read_file(host.paths().agentd_bin), r.agentd);
  EXPECT_EQ(launches(host), 2);  // the first install's and this one's
  EXPECT_TRUE(host.transaction_area().empty()) << ::testing::PrintToString(host.transaction_area());
}

// Disk full when the failure path first records the primary failure: no rollback ran, and the
// error says so; the journal keeps its last durable state, which the next run finishes.
std::atomic<bool> g_disk_full{false};
int full_disk(int, os::sys::SyncKind) { return g_disk_full ? ENOSPC : 0; }

TEST_P(ResumeTest, FailureThatCannotBeRecordedSaysNoRollbackRan) {
  TxnHost host;
  const Release r(server, "1.5.0");
  host.script->fail_at("service_health", 1, injected("service_health"));
  host.script->on_call = [](const std::string& op) {
    if (op == "service_health") g_disk_full = true;
  };
  os::sys::set_durability_hook(&full_disk);
  const auto first = host.run(r);
  os::sys::set_durability_hook(nullptr);
  g_disk_full = false;
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), errors::ErrorKind::TransactionFailed);
  EXPECT_EQ(first.error().message().find("rollback failed"), std::string::npos) << first.error().message();
  EXPECT_NE(first.error().message().find("the failure could not be recorded and no rollback ran"), std::string::npos)
      << first.error().message();
  EXPECT_EQ(journal_of(host, r).status, TransactionStatus::Running);
  host.script->on_call = nullptr;
  host.script->failures.clear();
  finish(host, r, FileTree{}, plan::PlanMode::Install);
}

// A run cut after it created its transaction directory and before its first journal was durable
// (the directory holds its lock, perhaps the journal's temporary): it changed nothing, and every
// next run ends with the transaction area empty — recovery-only included.
int g_cut_at = 0;
int g_syncs = 0;
int cut_hook(int, os::sys::SyncKind) {
  if (++g_syncs == g_cut_at) ::_exit(77);
  return 0;
}

TEST_P(ResumeTest, DirectoryCutBeforeItsFirstJournalIsFinished) {
  TxnHost host;
  const Release r(server, "1.5.0");
  const std::string journal = host.transaction_dir(r) + "/transaction-journal.json";
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 100) << "no cut left a directory without its journal";
    const pid_t child = ::fork();
    if (child == 0) {
      g_cut_at = n;
      os::sys::set_durability_hook(&cut_hook);
      (void)host.run(r);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 77) << "n=" << n;
    if (::access(host.transaction_dir(r).c_str(), F_OK) == 0 && ::access(journal.c_str(), F_OK) != 0) break;
  }
  finish(host, r, FileTree{}, plan::PlanMode::Install);
}

INSTANTIATE_TEST_SUITE_P(NextRun, ResumeTest,
                         ::testing::Values(Next::SamePackage, Next::RecoveryOnly, Next::OtherPackage),
                         [](const auto& param_info) { return next_name(param_info.param); });

}  // namespace
}  // namespace halcyra::testing
