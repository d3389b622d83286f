// The service rollback cut off at each of its durable writes: a kill there (a child process ends at
// its N-th full sync) or a full disk there (that sync fails and the rollback goes on). The next
// rollback, a later process with a fresh durable-write-failed flag, must end exactly restored:
// the old plist's bytes, mode and owner, launchd's view of the label, no temporaries left beside
// the plist. A failed marker write is reported as the documented durability failure. A power cut
// there keeps only what the rollback and launchd had synced, and the Mac boots again before the
// next rollback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "macos/launchd/launchctl.hpp"
#include "os/sys/syscalls.hpp"
#include "service_rig.hpp"
#include "support/power_cut.hpp"

namespace halcyra::macos {
namespace {

using testing::detail;
using testing::Rig;
using testing::ServiceHost;

constexpr int kCut = 77;
int g_syncs = 0;
int g_point = 0;
bool g_kill = true;

int cut_hook(int, os::sys::SyncKind) {
  if (++g_syncs != g_point) return 0;
  if (g_kill) ::_exit(kCut);
  return ENOSPC;
}

// The cut as a power cut: every sync before it is in the host's power log.
int power_cut_hook(int fd, os::sys::SyncKind kind) {
  if (++g_syncs == g_point) {
    testhost::power_log::cut();
    ::_exit(kCut);
  }
  testhost::power_log::synced(fd, kind == os::sys::SyncKind::full);
  return 0;
}

// The rollback in a child process that `hook` ends at its point-th sync: the child's exit status
// (kCut when the cut was reached, 0 when the rollback completed first; -1 when it did not exit).
int cut_rollback(Rig& rig, int point, int (*hook)(int, os::sys::SyncKind), pid_t& child) {
  child = ::fork();
  if (child == 0) {
    g_syncs = 0;
    g_point = point;
    os::sys::set_durability_hook(hook);
    ::_exit(rig.rollback() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// An install cut off right after its takeover intent, with the old agent (loaded and disabled)
// still in launchd and its plist already changed: the rollback boots it out behind a fresh
// durable intent marker, writes the plist back and restarts it.
void installed(Rig& rig) {
  rig.old_agent(0644, true, true);
  ASSERT_TRUE(launch_agent_backup(rig.scope(), rig.dir, OldPlist{rig.old_plist(), 0644}));
  rig.marker("launch-agent.takeover-intent", "intent\n");
  testing::write_file(rig.plist(), "new", 0600);
  ASSERT_EQ(::chown(rig.plist().c_str(), ServiceHost::kUid, ServiceHost::kGid), 0);
}

// `killed`: the pid of a rollback killed inside an atomic write, whose exclusive temporary stays
// beside the plist (nothing removes it yet; launchd ignores names without ".plist"). `running`:
// whether the agent runs; after a boot, a login loads no disabled label.
void expect_restored(const Rig& rig, pid_t killed = 0, bool running = true) {
  EXPECT_EQ(testing::read_file(rig.plist()), rig.old_plist());
  struct stat st {};
  ASSERT_EQ(::lstat(rig.plist().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ServiceHost::kUid);
  EXPECT_TRUE(rig.host.disabled(kAgentLabel));
  EXPECT_EQ(rig.host.running(kAgentLabel), running);
  std::vector<std::string> agents;
  const std::string leftover = ".halcyra-installer." + std::to_string(killed) + ".";
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(rig.plist()).parent_path())) {
    if (killed == 0 || !e.path().filename().string().starts_with(leftover)) agents.push_back(e.path().filename());
  }
  EXPECT_EQ(agents, std::vector<std::string>{"ai.halcyra.agentd.plist"});
}

TEST(ServiceRollbackDurability, KillAtEachDurableWriteThenRerunRestoresExactly) {
  HALCYRA_REQUIRE_ROOT();
  int point = 1;
  for (;; ++point) {
    SCOPED_TRACE("cut at sync " + std::to_string(point));
    ASSERT_LT(point, 64) << "the rollback never completed";
    Rig rig;
    installed(rig);
    g_kill = true;
    pid_t child = 0;
    const int code = cut_rollback(rig, point, &cut_hook, child);
    ASSERT_TRUE(code == kCut || code == 0) << "the cut-off rollback failed on its own: " << code;
    rig.durable_write_failed = false;
    auto again = rig.rollback();
    ASSERT_TRUE(again) << again.error().message();
    expect_restored(rig, code == kCut ? child : 0);
    if (code == 0) break;  // fewer durable writes than `point`: every one was cut once
  }
  EXPECT_GE(point, 3) << "the rollback writes its bootout intent and the plist durably";
}

TEST(ServiceRollbackDurability, FullDiskAtEachDurableWriteIsReportedAndRerunRestoresExactly) {
  HALCYRA_REQUIRE_ROOT();
  bool marker_failure_seen = false;
  for (int point = 1;; ++point) {
    SCOPED_TRACE("full disk at sync " + std::to_string(point));
    ASSERT_LT(point, 64) << "the rollback never completed";
    Rig rig;
    installed(rig);
    g_syncs = 0;
    g_point = point;
    g_kill = false;
    os::sys::set_durability_hook(&cut_hook);
    auto rolled = rig.rollback();
    os::sys::set_durability_hook(nullptr);
    const bool reached = g_syncs >= point;
    if (!rolled && rolled.error().step() == "service_rollback_durability") {
      marker_failure_seen = true;
      EXPECT_TRUE(rig.durable_write_failed);
      EXPECT_TRUE(detail(rolled.error()).starts_with("a durable service-state write failed")) << detail(rolled.error());
    }
    EXPECT_TRUE(rolled || reached) << "a rollback without a failed write failed: "
                                   << (rolled ? std::string() : rolled.error().message());
    rig.durable_write_failed = false;
    auto again = rig.rollback();
    ASSERT_TRUE(again) << again.error().message();
    expect_restored(rig);
    if (!reached) break;
  }
  EXPECT_TRUE(marker_failure_seen) << "the bootout intent's failed write is a durability failure";
}

// A power cut at each sync of the rollback, and one right after it returned success: the home, the
// backup directory and launchd's database keep what the rollback and launchd synced before it,
// every process of the Mac ends, and the Mac boots (the console user's login loads the agents of
// ~/Library/LaunchAgents whose labels are not disabled). The next rollback restores exactly; a
// rollback that had returned success is not run again.
TEST(ServiceRollbackDurability, PowerCutAtEachDurableWriteThenRerunRestoresExactly) {
  HALCYRA_REQUIRE_ROOT();
  for (int point = 1;; ++point) {
    SCOPED_TRACE("power cut at sync " + std::to_string(point));
    ASSERT_LT(point, 64) << "the rollback never completed";
    Rig rig;
    installed(rig);
    testing::SimulatedHost& sim = rig.host.sim();
    std::vector<std::unique_ptr<testing::PowerCutModel>> disks;
    for (const std::string& disk : {sim.path("/Users"), rig.tx.path(), sim.path("/.testhost/launchd")}) {
      disks.push_back(std::make_unique<testing::PowerCutModel>(disk));
    }
    sim.open_power_log();
    testhost::power_log::attach(sim.path("/.testhost/" + std::string(testhost::power_log::kLogLeaf)));
    pid_t child = 0;
    const int code = cut_rollback(rig, point, &power_cut_hook, child);
    testhost::power_log::attach({});
    ASSERT_TRUE(code == kCut || code == 0) << "the cut-off rollback failed on its own: " << code;
    const auto records = sim.power_off();
    EXPECT_GE(records.size(), static_cast<std::size_t>(point - 1)) << "the power log missed syncs of the rollback";
    for (const auto& disk : disks) {
      disk->replay(records);
      disk->apply();
    }
    sim.boot();
    if (code == 0) {
      // The rollback returned success before the cut: the transaction records it as done and never
      // runs it again, so what it restored must hold through the cut by itself.
      expect_restored(rig, 0, false);
      EXPECT_GE(point, 3) << "the rollback writes its bootout intent and the plist durably";
      break;
    }
    rig.durable_write_failed = false;
    auto again = rig.rollback();
    ASSERT_TRUE(again) << again.error().message();
    expect_restored(rig, child);
  }
}

}  // namespace
}  // namespace halcyra::macos
