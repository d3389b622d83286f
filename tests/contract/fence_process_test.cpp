// Exclusion between real processes: root runs and user-mode runs (children that drop to the account's
// uid) racing for the same account. Whatever the interleaving, two runs never hold at once, and every
// lock file that exists afterwards holds a settled generation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fence_support.hpp"

namespace halcyra::contract {
namespace {

using halcyra::testing::read_file;
using halcyra::testing::write_file;
using testing::Child;
using testing::describe;
using testing::os_error_text;
using testing::RootedHost;
using testing::slot_bytes;
using testing::stat_of;
using testing::step_message;

using testing::kGroup;
using testing::kUser;
// On macOS a file created in the sticky folder takes the folder's group, 0; a child keeping gid 0
// gives the account lock the same owner here.
constexpr gid_t kStickyGroup = 0;

const std::string kBusy = step_message("install/uninstall mutation is already active: " +
                                       os_error_text(EWOULDBLOCK));
const std::string kAccountHeld = step_message(
    "install/uninstall mutation is already active: the account's own lock is held");

// Counts holders across processes; any moment with two is a broken fence.
struct HoldCounter {
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  void enter() {
    if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
  }
  void leave() { holders.fetch_sub(1); }
};

class SharedCounter {
 public:
  SharedCounter() {
    void* p = ::mmap(nullptr, sizeof(HoldCounter), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    counter_ = new (p) HoldCounter();
  }
  ~SharedCounter() { ::munmap(counter_, sizeof(HoldCounter)); }
  HoldCounter* operator->() const { return counter_; }

 private:
  HoldCounter* counter_;
};

std::optional<std::uint64_t> settled(const std::string& path) {
  os::sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return read_active_generation(fd.get());
}

class FenceProcesses : public ::testing::Test {
 protected:
  void SetUp() override { HALCYRA_REQUIRE_ROOT(); }
  Result<ExclusionFence> acquire() { return acquire_install_uninstall_exclusion(host.layout, kUser, kGroup); }
  RootedHost host;
};

TEST_F(FenceProcesses, TwoRootRunsRacingAdvanceOncePerWin) {
  SharedCounter counter;
  auto racer = [&](Child& self) {
    self.wait_for_parent();
    int wins = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    while (std::chrono::steady_clock::now() < until) {
      auto fence = acquire();
      if (!fence) {
        if (fence.error().message() != kBusy) {
          self.say("unexpected " + fence.error().message());
          return 3;
        }
        ::usleep(100);
        continue;
      }
      counter->enter();
      ++wins;
      std::this_thread::yield();
      counter->leave();
      release_install_uninstall_exclusion(std::move(*fence));
      ::usleep(2000);  // leave the other racer a window
    }
    self.say(std::to_string(wins));
    return 0;
  };
  Child a(0, 0, racer);
  Child b(0, 0, racer);
  a.proceed();
  b.proceed();
  std::string wins_a = a.receive();
  std::string wins_b = b.receive();
  ASSERT_EQ(a.wait(), 0) << wins_a;
  ASSERT_EQ(b.wait(), 0) << wins_b;
  EXPECT_EQ(counter->overlaps.load(), 0);
  // Every win advanced the counter exactly once; no loss advanced it at all.
  EXPECT_EQ(settled(host.shared_file(kUser)), std::stoull(wins_a) + std::stoull(wins_b));
  auto file = stat_of(host.shared_file(kUser));
  EXPECT_EQ(file.size, 48);
  EXPECT_EQ(file.uid, kUser);
  EXPECT_EQ(file.gid, kGroup);
  EXPECT_EQ(file.mode, 0600);
  EXPECT_EQ(stat_of(host.shared_dir()).mode, 0755);
}

// A package run and a user-mode run starting together on a fresh machine, many times over: each locks
// its own file first and looks for the other's second, so at most one of them ever holds.
TEST_F(FenceProcesses, RootAndUserModeRunsNeverHoldTogether) {
  SharedCounter counter;
  auto hold_briefly = [&](ExclusionFence fence) {
    counter->enter();
    ::usleep(500);
    counter->leave();
    release_install_uninstall_exclusion(std::move(fence));
  };
  for (int round = 0; round < 30; ++round) {
    std::error_code ec;
    std::filesystem::remove_all(host.shared_dir(), ec);
    std::filesystem::remove(host.account_file(kUser), ec);
    Child user(kUser, kStickyGroup, [&](Child& self) {
      self.wait_for_parent();
      auto fence = acquire();
      if (fence) hold_briefly(std::move(*fence));
      self.say(describe(fence));
      return 0;
    });
    user.proceed();
    // Staggered starts, so that each side is sometimes first to its own lock.
    ::usleep(static_cast<useconds_t>((round % 6) * 400));
    auto fence = acquire();
    const std::string root_result = describe(fence);
    if (fence) hold_briefly(std::move(*fence));
    const std::string user_result = user.receive();
    ASSERT_EQ(user.wait(), 0);
    SCOPED_TRACE("root: " + root_result + " / user: " + user_result);
    ASSERT_EQ(counter->overlaps.load(), 0);
    for (const std::string& path : {host.shared_file(kUser), host.account_file(kUser)}) {
      if (stat_of(path).exists && stat_of(path).size != 0) {
        EXPECT_TRUE(settled(path)) << path;
      }
    }
  }
}

TEST_F(FenceProcesses, RootRunLosesToAHeldAccountLock) {
  Child user(kUser, kStickyGroup, [&](Child& self) {
    auto fence = acquire();
    self.say(describe(fence));
    self.wait_for_parent();
    return fence ? 0 : 1;
  });
  ASSERT_EQ(user.receive(), "ok 1 " + host.account_file(kUser) + " created");
  auto account = stat_of(host.account_file(kUser));
  EXPECT_EQ(account.uid, kUser);
  EXPECT_EQ(account.gid, 0u);
  EXPECT_EQ(account.mode, 0600);

  // A file this run created is taken back; the folder stays, sealed.
  auto first = acquire();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), kAccountHeld);
  EXPECT_FALSE(stat_of(host.shared_file(kUser)).exists);
  EXPECT_EQ(stat_of(host.shared_dir()).mode, 0755);

  // A file an earlier run left is kept, and its counter still rose.
  write_file(host.shared_file(kUser), slot_bytes(4) + slot_bytes(4), 0600);
  ASSERT_EQ(::chown(host.shared_file(kUser).c_str(), kUser, kGroup), 0);
  auto second = acquire();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kAccountHeld);
  EXPECT_EQ(read_file(host.shared_file(kUser)), slot_bytes(5) + slot_bytes(5));

  user.proceed();
  ASSERT_EQ(user.wait(), 0);
  auto after = acquire();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->generation, 6u);
}

TEST_F(FenceProcesses, UserModeUsesTheSharedFenceItWasHanded) {
  auto root = acquire();
  ASSERT_TRUE(root) << root.error().message();
  Child user(kUser, kGroup, [&](Child& self) {
    self.say(describe(acquire()));
    self.wait_for_parent();
    auto fence = acquire();
    self.say(describe(fence));
    return 0;
  });
  EXPECT_EQ(user.receive(), "err " + kBusy);
  release_install_uninstall_exclusion(std::move(*root));
  user.proceed();
  EXPECT_EQ(user.receive(), "ok 2 " + host.shared_file(kUser) + " existing");
  EXPECT_EQ(user.wait(), 0);
  EXPECT_FALSE(stat_of(host.account_file(kUser)).exists);
}

TEST_F(FenceProcesses, UserModeWithoutItsSharedFenceTakesTheAccountLock) {
  // The shared folder exists, but only with another account's fence.
  ASSERT_EQ(::mkdir(host.shared_dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(host.shared_dir().c_str(), 0755), 0);
  write_file(host.shared_file(5000), slot_bytes(1) + slot_bytes(1), 0600);
  auto guard = host.account_guard(kUser);

  Child user(kUser, kStickyGroup, [&](Child& self) {
    auto first = acquire();
    self.say(describe(first));
    self.wait_for_parent();
    if (first) release_install_uninstall_exclusion(std::move(*first));
    self.say(describe(acquire()));
    return 0;
  });
  ASSERT_EQ(user.receive(), "ok 1 " + host.account_file(kUser) + " created");
  auto held = probe_account_lock(guard, kUser);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(*held, AccountLockState::Held);
  user.proceed();
  EXPECT_EQ(user.receive(), "ok 2 " + host.account_file(kUser) + " existing");
  EXPECT_EQ(user.wait(), 0);
  auto free = probe_account_lock(guard, kUser);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_EQ(*free, AccountLockState::NotHeld);
  EXPECT_FALSE(stat_of(host.shared_file(kUser)).exists);
}

TEST_F(FenceProcesses, UserModeRefusesAnUnsealedSharedFolderAndAPlainTmp) {
  ASSERT_EQ(::mkdir(host.shared_dir().c_str(), 0700), 0);
  Child unsealed(kUser, kStickyGroup, [&](Child& self) {
    self.say(describe(acquire()));
    return 0;
  });
  EXPECT_EQ(unsealed.receive(),
            "err " + step_message("install/uninstall exclusion parent has the wrong identity or mode"));
  EXPECT_EQ(unsealed.wait(), 0);

  ASSERT_EQ(::rmdir(host.shared_dir().c_str()), 0);
  ASSERT_EQ(::chmod(host.layout.private_var_tmp.c_str(), 0777), 0);
  Child not_sticky(kUser, kStickyGroup, [&](Child& self) {
    self.say(describe(acquire()));
    return 0;
  });
  EXPECT_EQ(not_sticky.receive(),
            "err " + step_message("install/uninstall exclusion parent has the wrong identity or mode"));
  EXPECT_EQ(not_sticky.wait(), 0);
  EXPECT_FALSE(stat_of(host.account_file(kUser)).exists);

  ASSERT_EQ(::rmdir(host.layout.private_var_tmp.c_str()), 0);
  Child missing(kUser, kStickyGroup, [&](Child& self) {
    self.say(describe(acquire()));
    return 0;
  });
  EXPECT_EQ(missing.receive(), "err " + step_message("install/uninstall lock folder is missing"));
  EXPECT_EQ(missing.wait(), 0);
}

}  // namespace
}  // namespace halcyra::contract
