// The package platform's gate and its managed-file operations, through the factory the entry point
// uses: which plans it accepts, which existing files it refuses before any change, and how it
// writes, backs up and removes the console user's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "plan/paths.hpp"
#include "os/fs/private_leaf.hpp"
#include "macos/pkg/macos_pkg_platform.hpp"
#include "service_host.hpp"
#include "support/private_dir.hpp"
#include "support/test_support.hpp"

namespace halcyra::macos {
namespace {

using testing::ServiceHost;

struct PkgRig {
  ServiceHost host{false};
  plan::Plan plan;
  std::unique_ptr<transaction::InstallPlatform> platform;

  PkgRig() {
    plan.platform.host_os = "macos";
    plan.platform.service_scope = "user";
    plan.managed_paths = plan::macos_package_paths(host.user().home, host.layout());
    std::filesystem::create_directories(host.layout().applications);
    auto made = pkg::macos_pkg_platform_factory(host.layout(), {})(host.user(), 7);
    EXPECT_TRUE(made) << made.error().message();
    platform = std::move(*made);
  }
  std::string home(std::string_view rel) const { return host.user().home + "/" + std::string(rel); }
  // A file of the console user's, with its directories.
  void user_file(const std::string& path, mode_t mode) {
    for (auto d = std::filesystem::path(path).parent_path(); d.string().size() > host.user().home.size();
         d = d.parent_path()) {
      std::filesystem::create_directories(d);
      ASSERT_EQ(::chown(d.c_str(), ServiceHost::kUid, ServiceHost::kGid), 0);
    }
    testing::write_file(path, "bytes", mode);
    ASSERT_EQ(::chown(path.c_str(), ServiceHost::kUid, ServiceHost::kGid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
};

std::string text(const InstallerError& e) {
  if (const auto* step = e.as<errors::kinds::HostStep>()) return step->step + ": " + step->detail;
  return e.message();
}

// Plans the gate refuses, with the texts of the install and of the recovery gate.
TEST(PkgPlatformGate, OnlyAMacosUserPlanForTheConsoleUserPasses) {
  HALCYRA_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::function<void(plan::Plan&, const PkgRig&)> change;
    std::string install, recovery;  // empty: accepted
  };
  const std::string scope = "pkg executor accepts only a macOS user-scope plan";
  const std::string paths = "managed paths do not match the resolved console user and /Applications";
  const std::vector<Case> cases = {
      {"as planned", [](plan::Plan&, const PkgRig&) {}, "", ""},
      {"same paths spelled with extra separators",
       [](plan::Plan& p, const PkgRig& r) { p.managed_paths.agentd_bin = r.home("/.local//bin/halcyra-agentd"); }, "",
       ""},
      {"linux", [](plan::Plan& p, const PkgRig&) { p.platform.host_os = "linux"; }, "preflight: " + scope,
       "recovery_preflight: pkg recovery accepts only a macOS user-scope plan"},
      {"system scope", [](plan::Plan& p, const PkgRig&) { p.platform.service_scope = "system"; }, "preflight: " + scope,
       "recovery_preflight: pkg recovery accepts only a macOS user-scope plan"},
      {"another agentd",
       [](plan::Plan& p, const PkgRig& r) { p.managed_paths.agentd_bin = r.home(".local/bin/other"); },
       "preflight: plan " + paths, "recovery_preflight: recovery " + paths},
      {"another Desktop", [](plan::Plan& p, const PkgRig& r) { p.managed_paths.desktop_app = r.home("Halcyra.app"); },
       "preflight: plan " + paths, "recovery_preflight: recovery " + paths},
      {"a service manifest",
       [](plan::Plan& p, const PkgRig& r) { p.managed_paths.service_manifest = r.home("x.plist"); },
       "preflight: plan " + paths, "recovery_preflight: recovery " + paths},
      {"another record",
       [](plan::Plan& p, const PkgRig& r) { p.managed_paths.installed_via_manifest = r.home(".halcyra/x.json"); },
       "preflight: plan " + paths, "recovery_preflight: recovery " + paths},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PkgRig rig;
    c.change(rig.plan, rig);
    auto install = rig.platform->preflight(rig.plan);
    auto recovery = rig.platform->recovery_preflight(rig.plan);
    EXPECT_EQ(install ? "" : text(install.error()), c.install);
    EXPECT_EQ(recovery ? "" : text(recovery.error()), c.recovery);
  }
}

// Existing files in a mode the product never leaves fail the install's preflight before any change
// (the recovery gate looks at no modes); the accepted modes pass, and finalize checks the same.
TEST(PkgPlatformGate, ExistingFilesMustHaveTheirAcceptedModes) {
  HALCYRA_REQUIRE_ROOT();
  struct Case {
    const char* rel;
    mode_t mode;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {".local/bin/halcyra-agentd", 0755, true},
      {".local/bin/halcyra-agentd", 0775, false},
      {"Library/LaunchAgents/ai.halcyra.agentd.plist", 0644, true},
      {"Library/LaunchAgents/ai.halcyra.agentd.plist", 0600, true},
      {"Library/LaunchAgents/ai.halcyra.agentd.plist", 0664, false},
      {".halcyra/installed-via-halcyra.json", 0600, true},
      {".halcyra/installed-via-halcyra.json", 0644, false},
      {"Library/Application Support/Halcyra/Halcyra/agentd-path.json", 0640, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + " " + std::to_string(c.mode));
    PkgRig rig;
    rig.user_file(rig.home(c.rel), c.mode);
    EXPECT_EQ(rig.platform->preflight(rig.plan).has_value(), c.accepted);
    EXPECT_EQ(rig.platform->finalize_platform(rig.plan).has_value(), c.accepted);
    EXPECT_TRUE(rig.platform->recovery_preflight(rig.plan));
  }
  PkgRig linked;
  std::filesystem::create_symlink("/etc/passwd", linked.home(".local/bin/halcyra-agentd"));
  EXPECT_FALSE(linked.platform->preflight(linked.plan));
}

TEST(PkgPlatformManaged, WritesBacksUpAndRemovesTheUsersFiles) {
  HALCYRA_REQUIRE_ROOT();
  PkgRig rig;
  ASSERT_TRUE(rig.platform->preflight(rig.plan));
  const std::string agentd = rig.plan.managed_paths.agentd_bin;
  const std::string pointer = rig.plan.managed_paths.agentd_path_pointer;
  testing::TempDir tx;
  const auto backup = testing::private_dir(tx / "backup");
  const auto backed_up = [&](const std::string& path, const char* leaf, bool executable) {
    auto r = rig.platform->managed_backup(path, backup, leaf, executable);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  };

  EXPECT_FALSE(backed_up(agentd, "agentd", true));  // nothing there yet: this run installs the agentd
  const std::string verified = tx / "verified";
  testing::write_file(verified, "binary", 0700);
  const os::sys::UniqueFd source(::open(verified.c_str(), O_RDONLY | O_CLOEXEC));
  const os::fs::SourceFile binary{source.get(), verified};
  ASSERT_TRUE(rig.platform->managed_install(binary, agentd, true));
  ASSERT_TRUE(rig.platform->managed_write(pointer, "{}", false));
  for (const auto& [path, mode] : {std::pair{agentd, 0755u}, std::pair{pointer, 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(st.st_uid, ServiceHost::kUid) << path;
  }
  struct stat dir {};
  ASSERT_EQ(::lstat(std::filesystem::path(pointer).parent_path().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_uid, ServiceHost::kUid);  // the missing parents were made the user's

  EXPECT_EQ(rig.platform->managed_read(agentd).value_or(""), "binary");
  EXPECT_TRUE(backed_up(agentd, "agentd", true));
  EXPECT_EQ(*os::fs::private_leaf_read(backup, "agentd", os::fs::LeafMode::executable), "binary");

  // A rollback puts the backup back file to file, with managed_write's mode and owner; a leaf that
  // cannot be opened is refused as reading it would be, before the managed file is touched.
  ASSERT_TRUE(rig.platform->managed_write(agentd, "newer", true));
  auto restored = rig.platform->managed_restore(backup, "agentd", agentd, true);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(rig.platform->managed_read(agentd).value_or(""), "binary");
  struct stat restored_st {};
  ASSERT_EQ(::lstat(agentd.c_str(), &restored_st), 0);
  EXPECT_EQ(restored_st.st_mode & 07777, 0755u);
  EXPECT_EQ(restored_st.st_uid, ServiceHost::kUid);
  auto no_leaf = rig.platform->managed_restore(backup, "absent", agentd, true);
  ASSERT_FALSE(no_leaf);
  EXPECT_EQ(text(no_leaf.error()), text(os::fs::private_leaf_read(backup, "absent", os::fs::LeafMode::executable).error()));
  EXPECT_EQ(rig.platform->managed_read(agentd).value_or(""), "binary");

  auto no_parent = rig.platform->managed_write("relative", "x", false);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(text(no_parent.error()), "managed_write: destination has no parent");
  auto no_parent_install = rig.platform->managed_install(binary, "/", false);
  ASSERT_FALSE(no_parent_install);
  EXPECT_EQ(text(no_parent_install.error()), "managed_install: destination has no parent");

  // The user swapped the pointer for a link: nothing is read or removed through it. A rollback that
  // must take the name away moves the link aside, unfollowed, and the name is empty as before.
  std::filesystem::remove(pointer);
  std::filesystem::create_symlink("/etc/shadow", pointer);
  EXPECT_FALSE(rig.platform->managed_read(pointer));
  EXPECT_FALSE(rig.platform->managed_backup(pointer, backup, "pointer", false));
  ASSERT_TRUE(rig.platform->managed_remove(pointer));
  EXPECT_FALSE(std::filesystem::is_symlink(pointer));
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(pointer).parent_path())) {
    if (e.path().filename().string().starts_with(std::filesystem::path(pointer).filename().string() + ".foreign-uid")) {
      aside.push_back(e.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(std::filesystem::read_symlink(aside[0]), "/etc/shadow");
  EXPECT_TRUE(std::filesystem::exists("/etc/shadow"));

  ASSERT_TRUE(rig.platform->managed_remove(agentd));
  EXPECT_FALSE(std::filesystem::exists(agentd));
  EXPECT_TRUE(rig.platform->managed_remove(agentd)) << "an absent file is removed already";
}

}  // namespace
}  // namespace halcyra::macos
