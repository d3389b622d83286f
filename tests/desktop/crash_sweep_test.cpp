// Crash safety of publication and rollback: a child runs the operation and ends itself at its N-th
// durable write (every sync), for every N until the operation completes uncut. The cut is a kill, or
// a power cut: the disk is left as the power-cut model says a cut before that sync would leave it,
// "/Applications" and the backup directory alike, whatever wrote their files (the extraction is
// ditto's, a child process); a power cut right after the operation returned is one more point. The
// next run must leave the canonical name holding exactly the new bundle or exactly the previous
// state, byte for byte and mode for mode, with no work directory or stage left in "/Applications".
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <vector>

#include "desktop_fixture.hpp"
#include "macos/desktop/desktop_publish.hpp"
#include "macos/desktop/desktop_rollback.hpp"
#include "os/sys/syscalls.hpp"
#include "support/power_cut.hpp"

namespace halcyra::macos::desktop {
namespace {

namespace sfs = std::filesystem;
using testing::TreeImage;
using testing::tree_image;

std::atomic<int> g_syncs{0};
int g_crash_at = 0;
constexpr int kCrashed = 77;
// Set for a power cut: the models of "/Applications" and of the backup directory.
std::vector<testing::PowerCutModel*> g_models;
// Non-zero: the cut lands between two syncs and keeps part of the writes since the last one, drawn
// from this seed and the point.
std::uint64_t g_partial_seed = 0;

void cut_power() {
  for (testing::PowerCutModel* m : g_models) {
    if (g_partial_seed != 0) {
      m->apply_partial(g_partial_seed + static_cast<std::uint64_t>(g_syncs.load()));
    } else {
      m->apply();
    }
  }
}

int crash_hook(int fd, os::sys::SyncKind kind) {
  if (++g_syncs == g_crash_at) {
    cut_power();
    ::_exit(kCrashed);
  }
  for (testing::PowerCutModel* m : g_models) m->record(fd, kind == os::sys::SyncKind::full);
  return 0;
}

enum class Cut { Kill, Power };

class CrashSweep : public testing::DesktopHostFixture {
 protected:
  void SetUp() override {
    DesktopHostFixture::SetUp();
    if (IsSkipped()) return;
    zip_ = make_archive("new");
    archive_.emplace(zip_);
    new_image_ = tree_image(tmp_ / "src-new/Halcyra.app");
  }

  // Empty "/Applications" and backup; the previous bundle in place when `upgrade`.
  void reset(bool upgrade) {
    for (auto& e : sfs::directory_iterator(applications())) sfs::remove_all(e.path());
    for (auto& e : sfs::directory_iterator(backup.path)) sfs::remove_all(e.path());
    if (upgrade) install_existing("old");
  }

  Result<> install() {
    auto r = desktop_install(host, canonical(), archive_->source(), testing::file_sha256(zip_), backup);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  Result<> rollback() { return desktop_rollback(host, backup); }

  // True when the child died at its n-th durable write, false when `op` completed first. With
  // `after`, a power cut ends the child once `op` has returned.
  bool crash_at(const std::function<Result<>()>& op, int n, bool after = false) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      g_syncs = 0;
      g_crash_at = n;
      testing::PowerCutModel applications_model(applications());
      testing::PowerCutModel backup_model(backup.path);
      if (cut_ == Cut::Power) g_models = {&applications_model, &backup_model};
      os::sys::set_durability_hook(&crash_hook);
      const bool ok = op().has_value();
      if (ok && after) {
        cut_power();
        ::_exit(kCrashed);
      }
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "the uncut operation failed at n=" << n;
    return WEXITSTATUS(status) == kCrashed;
  }

  void expect_clean(const std::optional<TreeImage>& expected, int n, const char* what) {
    if (expected) {
      EXPECT_EQ(tree_image(canonical()), *expected) << what << " n=" << n;
    } else {
      EXPECT_FALSE(sfs::exists(sfs::symlink_status(canonical()))) << what << " n=" << n;
    }
    EXPECT_TRUE(leftovers().empty()) << what << " n=" << n << ": " << (leftovers().empty() ? "" : leftovers()[0]);
  }

  // Sweeps every durable point of `cut` (after `prepare`), then runs `next` and checks the state it
  // leaves. `done` is what `cut` itself leaves once it has returned success, which `next` may change
  // again (an install followed by its rollback).
  int sweep(const std::function<void()>& prepare, const std::function<Result<>()>& cut,
            const std::optional<TreeImage>& done, const std::function<Result<>()>& next,
            const std::optional<TreeImage>& expected, const char* what) {
    if (cut_ == Cut::Power) {
      // The operation returned success; the power goes before anything else is made durable.
      prepare();
      EXPECT_TRUE(crash_at(cut, 0, true)) << what;
      // What the caller records as done right after the success must hold without a re-run: the
      // transaction never repeats a step it has recorded.
      if (done) {
        EXPECT_EQ(tree_image(canonical()), *done) << what << ": cut after success";
      } else {
        EXPECT_FALSE(sfs::exists(sfs::symlink_status(canonical()))) << what << ": cut after success";
      }
      auto r = next();
      EXPECT_TRUE(r.has_value()) << what << " cut after success: " << r.error().message();
      expect_clean(expected, 0, what);
    }
    int n = 1;
    for (;; ++n) {
      prepare();
      if (!crash_at(cut, n)) break;
      auto r = next();
      EXPECT_TRUE(r.has_value()) << what << " n=" << n << ": " << r.error().message();
      expect_clean(expected, n, what);
    }
    return n - 1;
  }

  void install_sweeps() {
    reset(true);
    const TreeImage old_image = tree_image(canonical());
    const auto upgrade = [&] { reset(true); };
    const auto fresh = [&] { reset(false); };
    const auto install_op = [&] { return install(); };
    const auto rollback_op = [&] { return rollback(); };
    const int points = sweep(upgrade, install_op, new_image_, install_op, new_image_, "upgrade, re-run");
    EXPECT_GT(points, 8);
    // The same install is cut at the same points whatever runs after the cut.
    EXPECT_EQ(sweep(upgrade, install_op, new_image_, rollback_op, old_image, "upgrade, rollback"), points);
    const int fresh_points = sweep(fresh, install_op, new_image_, install_op, new_image_, "fresh, re-run");
    EXPECT_GT(fresh_points, 8);
    EXPECT_EQ(sweep(fresh, install_op, new_image_, rollback_op, std::nullopt, "fresh, rollback"), fresh_points);
    RecordProperty("install_durable_points", points);
    std::printf("durable points of an upgrade install: %d, of a fresh one: %d\n", points, fresh_points);
  }

  void rollback_sweeps() {
    reset(true);
    const TreeImage old_image = tree_image(canonical());
    const auto installed_upgrade = [&] {
      reset(true);
      ASSERT_TRUE(install().has_value());
    };
    const auto installed_fresh = [&] {
      reset(false);
      ASSERT_TRUE(install().has_value());
    };
    const auto rollback_op = [&] { return rollback(); };
    const int restore = sweep(installed_upgrade, rollback_op, old_image, rollback_op, old_image, "restore, re-run");
    const int removal = sweep(installed_fresh, rollback_op, std::nullopt, rollback_op, std::nullopt, "removal, re-run");
    EXPECT_GT(restore, 2);
    EXPECT_GT(removal, 2);
    RecordProperty("restore_durable_points", restore);
    RecordProperty("removal_durable_points", removal);
    std::printf("durable points of a restore: %d, of a removal: %d\n", restore, removal);
  }

  Cut cut_ = Cut::Kill;

  std::string zip_;
  std::optional<testing::OpenArchive> archive_;
  TreeImage new_image_;
};

TEST_F(CrashSweep, InstallCutAnywhereThenRerunOrRollback) { install_sweeps(); }

TEST_F(CrashSweep, RollbackCutAnywhereThenRerun) { rollback_sweeps(); }

TEST_F(CrashSweep, InstallPowerCutAnywhereThenRerunOrRollback) {
  cut_ = Cut::Power;
  install_sweeps();
}

// A seeded sample of cuts that keep part of the writes made since the last sync (HALCYRA_POWER_SEED,
// printed; by default the clock's).
TEST_F(CrashSweep, InstallPartialPowerCutAnywhereThenRerunOrRollback) {
  const char* given = std::getenv("HALCYRA_POWER_SEED");
  g_partial_seed = given != nullptr ? std::strtoull(given, nullptr, 10)
                                    : static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  if (g_partial_seed == 0) g_partial_seed = 1;
  std::printf("HALCYRA_POWER_SEED=%llu\n", static_cast<unsigned long long>(g_partial_seed));
  cut_ = Cut::Power;
  install_sweeps();
  g_partial_seed = 0;
}

TEST_F(CrashSweep, RollbackPowerCutAnywhereThenRerun) {
  cut_ = Cut::Power;
  rollback_sweeps();
}

}  // namespace
}  // namespace halcyra::macos::desktop
