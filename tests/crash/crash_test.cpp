// Crash safety of the package run: a child process runs an install and ends itself at its N-th
// durable write (every full sync: a write's file sync before its rename, the directory sync after
// it), for every N until the install completes. After each crash the next run (the same package, a
// different package, or recovery-only) must leave the host either fully installed or exactly as it
// was, and must leak no transaction directory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "executor/txn_fixture.hpp"
#include "platform/sys/syscalls.hpp"

namespace halcyra::testing {
namespace {

std::atomic<int> g_syncs{0};
int g_crash_at = 0;
constexpr int kCrashed = 77;

int crash_hook(int) {
  if (++g_syncs == g_crash_at) ::_exit(kCrashed);
  return 0;
}

enum class Next { SamePackage, OtherPackage, RecoveryOnly };

class CrashSweep : public ::testing::TestWithParam<Next> {
 protected:
  void SetUp() override { HALCYRA_REQUIRE_ROOT(); }

  // Runs the install of `r` in a child that dies at its n-th durable write. True when it died
  // there, false when the install finished first.
  static bool crash_at(TxnHost& host, const Release& r, int n) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      g_syncs = 0;
      g_crash_at = n;
      sys::set_durability_hook(&crash_hook);
      ::_exit(host.run(r).has_value() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "the uninterrupted install failed";
    return WEXITSTATUS(status) == kCrashed;
  }

  static bool is_installed(const TxnHost& host, const Release& r) {
    const plan::ManagedPaths paths = host.paths();
    const FileTree t = host.snapshot(true);
    const auto content = [&](const std::string& prefix, const std::string& path) -> std::optional<std::string> {
      const auto it = t.find(prefix + path);
      if (it == t.end()) return std::nullopt;
      return it->second.second;
    };
    const std::string home_rel = paths.agentd_bin.substr(host.home.size() + 1);
    auto record = content("home/", ".halcyra/installed-via-halcyra.json");
    if (!record) return false;
    auto parsed = plan::parse_installed_via(*record);
    const plan::InstalledEntry* agentd = parsed ? plan::find_agentd_entry(parsed->entries) : nullptr;
    // A run that repeats a committed transaction whose directory deletion was cut short launches the
    // Desktop once more.
    int launches = 0;
    for (const auto& [k, v] : t) launches += k.starts_with("state/launch-") ? 1 : 0;
    return content("home/", home_rel) == r.agentd && content("Applications/", "Halcyra.app") == r.desktop &&
           agentd != nullptr && agentd->version == r.version && t.contains("state/service") && launches >= 1;
  }

  // The crashed transaction may hold host mutations: true unless its journal proves otherwise.
  static bool blocks_others(const TxnHost& host, const Release& r) {
    const std::string dir = host.transaction_dir(r);
    if (!std::filesystem::exists(dir)) return false;
    const std::string journal = dir + "/transaction-journal.json";
    if (!std::filesystem::exists(journal)) return true;
    auto j = transaction::parse_journal(read_file(journal));
    EXPECT_TRUE(j.has_value());
    if (transaction::is_terminal(j->status)) return false;
    const bool stale = transaction::phase_before(j->phase, transaction::TransactionPhase::AgentdSwapped) &&
                       !j->agentd_attempted && !j->service_attempted && !j->desktop_attempted &&
                       !j->desktop_launch_attempted && !j->record_attempted && !j->desktop_launch_receipt;
    return !(stale && j->status == transaction::TransactionStatus::Running);
  }

  static bool has_tombstone(const TxnHost& host) {
    for (const std::string& n : host.transaction_area()) {
      // Tombstones, ledgers and their temporaries all carry a leading dot.
      if (n.starts_with(".") || n.ends_with(".cleanup-ledger.json")) return true;
    }
    return false;
  }

  LoopbackHttpServer server;
};

TEST_P(CrashSweep, EveryInterruptionEndsInstalledOrAsBefore) {
  const Release a(server, "1.5.0");
  const Release b(server, "1.6.0");
  int crashes = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("crash at durable write " + std::to_string(n));
    TxnHost host;
    if (!crash_at(host, a, n)) break;
    ++crashes;
    const std::string dir = host.transaction_dir(a);
    switch (GetParam()) {
      case Next::SamePackage: {
        const auto run = host.run(a);
        if (run) {
          EXPECT_TRUE(is_installed(host, a));
        } else {
          // A launch that cannot be proven started is rolled back rather than advanced.
          EXPECT_EQ(run.error().kind(), errors::ErrorKind::Nested) << run.error().message();
          EXPECT_EQ(tree_diff(FileTree{}, host.snapshot(true)), "");
        }
        EXPECT_TRUE(host.transaction_area().empty()) << ::testing::PrintToString(host.transaction_area());
        break;
      }
      case Next::OtherPackage: {
        const bool blocked = blocks_others(host, a);
        const FileTree crashed = host.snapshot(true);
        const auto run = host.run(b);
        if (blocked) {
          ASSERT_FALSE(run.has_value());
          EXPECT_EQ(run.error().step(), "transaction_predecessor_recovery") << run.error().message();
          EXPECT_NE(run.error().message().find(std::filesystem::path(dir).filename().string()), std::string::npos);
          EXPECT_EQ(tree_diff(crashed, host.snapshot(true)), "");
          EXPECT_TRUE(std::filesystem::exists(dir));
          // The exact original package reconciles it (recovery-only needs a journal; without one the
          // same package starts afresh), after which the other package proceeds.
          const bool has_journal = std::filesystem::exists(dir + "/transaction-journal.json");
          (void)host.run(a, has_journal);
          EXPECT_TRUE(host.snapshot(true).empty() || is_installed(host, a));
          ASSERT_TRUE(host.run(b).has_value());
        } else {
          ASSERT_TRUE(run.has_value()) << run.error().message();
        }
        EXPECT_TRUE(is_installed(host, b));
        EXPECT_FALSE(has_tombstone(host));
        EXPECT_FALSE(std::filesystem::exists(dir) && blocks_others(host, a));
        break;
      }
      case Next::RecoveryOnly: {
        const bool had_journal = std::filesystem::exists(dir + "/transaction-journal.json");
        const auto run = host.run(a, true);
        if (had_journal) {
          EXPECT_TRUE(run.has_value()) << run.error().message();
        }
        EXPECT_TRUE(host.snapshot(true).empty() || is_installed(host, a));
        EXPECT_FALSE(has_tombstone(host));
        if (run) {
          EXPECT_FALSE(std::filesystem::exists(dir));
        }
        break;
      }
    }
  }
  EXPECT_GT(crashes, 20);
  RecordProperty("crash_points", crashes);
}

INSTANTIATE_TEST_SUITE_P(NextRun, CrashSweep,
                         ::testing::Values(Next::SamePackage, Next::OtherPackage, Next::RecoveryOnly),
                         [](const auto& param_info) {
                           switch (param_info.param) {
                             case Next::SamePackage: return std::string("same_package");
                             case Next::OtherPackage: return std::string("other_package");
                             case Next::RecoveryOnly: return std::string("recovery_only");
                           }
                           return std::string("unknown");
                         });

}  // namespace
}  // namespace halcyra::testing
