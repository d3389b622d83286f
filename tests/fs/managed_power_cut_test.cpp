// The home's atomic write and removal under a power cut at each of their syncs, and right after they
// returned: the managed file holds its old bytes or its new ones (is present or gone, for a removal)
// at every cut, and once the call has returned it holds the new state whatever the power does next.
// A removal not yet made durable may come back, as on a real disk.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "fs/fs_fixture.hpp"
#include "os/fs/managed_file.hpp"
#include "os/sys/syscalls.hpp"
#include "support/power_cut.hpp"

namespace halcyra::os::fs::testing {
namespace {

constexpr int kCut = 77;
std::atomic<int> g_syncs{0};
int g_cut_at = 0;
halcyra::testing::PowerCutModel* g_model = nullptr;

int power_hook(int fd, sys::SyncKind kind) {
  if (++g_syncs == g_cut_at) {
    g_model->apply();
    ::_exit(kCut);
  }
  g_model->record(fd, kind == sys::SyncKind::full);
  return 0;
}

class PowerCutTest : public HomeFixture {
 protected:
  // Runs op in a child whose power goes at its n-th sync, or right after it returned (n = 0). True
  // when the power went.
  bool cut_at(const std::function<Result<>()>& op, int n) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      halcyra::testing::PowerCutModel model(home_, true);
      g_model = &model;
      g_syncs = 0;
      g_cut_at = n;
      sys::set_durability_hook(&power_hook);
      if (!op()) ::_exit(1);
      if (n == 0) {
        model.apply();
        ::_exit(kCut);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "the uncut call failed at n=" << n;
    return WIFEXITED(status) && WEXITSTATUS(status) == kCut;
  }

  std::optional<std::string> contents(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return halcyra::testing::read_file(path);
  }
};

TEST_F(PowerCutTest, WriteOrRemovalIsOldOrNewAtEveryCutAndNewOnceReturned) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool remove;
  };
  const Case cases[] = {{"new file", std::nullopt, false}, {"replaced file", "old bytes", false}, {"removal", "old bytes", true}};
  make_dir(at(".local"), 0700);
  make_dir(at(".local/bin"), 0700);
  const std::string file = at(".local/bin/halcyra-agentd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> after = c.remove ? std::nullopt : std::optional<std::string>("new bytes");
    const auto reset = [&] {
      std::filesystem::remove_all(at(".local/bin"));
      make_dir(at(".local/bin"), 0700);
      if (c.before) make_file(file, *c.before, 0755);
    };
    const auto op = [&]() -> Result<> {
      const ManagedRoot r = root();
      return c.remove ? secure_remove(r, file) : secure_atomic_write(r, file, "new bytes", 0755);
    };
    int points = 0;
    for (int n = 1;; ++n) {
      reset();
      if (!cut_at(op, n)) break;
      ++points;
      const auto now = contents(file);
      EXPECT_TRUE(now == c.before || now == after) << "cut at sync " << n << ": " << now.value_or("<absent>");
    }
    EXPECT_GT(points, 1);
    reset();
    ASSERT_TRUE(cut_at(op, 0));
    EXPECT_EQ(contents(file), after) << "cut right after the call returned";
  }
}

}  // namespace
}  // namespace halcyra::os::fs::testing
