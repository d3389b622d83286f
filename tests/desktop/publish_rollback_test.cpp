// Publication and rollback end to end on a rooted "/Applications" with real owners and modes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop_fixture.hpp"
#include "macos/desktop/bundle_identity.hpp"
#include "macos/desktop/desktop_evidence.hpp"
#include "macos/desktop/desktop_publish.hpp"
#include "macos/desktop/desktop_rollback.hpp"
#include "macos/desktop/desktop_validate.hpp"
#include "os/sys/syscalls.hpp"
#include "support/simulated_host.hpp"

namespace halcyra::macos::desktop {
namespace {

namespace sfs = std::filesystem;
using testing::TreeImage;
using testing::tree_image;

class PublishTest : public testing::DesktopHostFixture {
 protected:
  Result<transaction::DesktopInstallIdentity> install(const std::string& zip) {
    const testing::OpenArchive archive(zip);
    return desktop_install(host, canonical(), archive.source(), testing::file_sha256(zip), backup);
  }
  bool has(std::string_view leaf) { return sfs::exists(backup.leaf_path(leaf)); }
  TreeImage image_of_archive(std::string_view variant) {
    return tree_image(tmp_ / ("src-" + std::string(variant)) + "/Halcyra.app");
  }
  void expect_owned_by_console() {
    for (auto& e : sfs::recursive_directory_iterator(canonical())) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      EXPECT_EQ(st.st_uid, testing::kConsoleUid) << e.path();
    }
  }
};

TEST_F(PublishTest, FreshInstallThenRollbackLeavesNothing) {
  const std::string zip = make_archive("new");
  auto id = install(zip);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(tree_image(canonical()), image_of_archive("new"));
  expect_owned_by_console();
  for (auto leaf : {evidence::kWasAbsent, evidence::kBackupComplete, evidence::kPublishIntent,
                    evidence::kPublishComplete, evidence::kExpectedIdentity}) {
    EXPECT_TRUE(has(leaf)) << leaf;
  }
  EXPECT_FALSE(has(evidence::kPreviousZip));
  EXPECT_TRUE(leftovers().empty());

  // A re-run after completion returns the recorded identity without extracting again.
  const std::string before = calls();
  auto again = install(zip);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(calls().substr(before.size()).find("ditto -x"), std::string::npos);

  ASSERT_TRUE(desktop_rollback(host, backup).has_value());
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(canonical())));
  EXPECT_TRUE(has(evidence::kRollbackComplete));
  EXPECT_TRUE(leftovers().empty());
  // Repeating the rollback only re-marks completion.
  EXPECT_TRUE(desktop_rollback(host, backup).has_value());
}

TEST_F(PublishTest, UpgradeThenRollbackRestoresThePreviousBundleExactly) {
  install_existing("old");
  const TreeImage old_image = tree_image(canonical());
  const std::string zip = make_archive("new", 0700);
  ASSERT_TRUE(install(zip).has_value());
  EXPECT_EQ(tree_image(canonical()), image_of_archive("new"));
  EXPECT_TRUE(has(evidence::kPreviousZip));
  EXPECT_TRUE(has(evidence::kPreviousNamespace));
  EXPECT_TRUE(leftovers().empty());

  auto rolled = desktop_rollback(host, backup);
  ASSERT_TRUE(rolled.has_value()) << rolled.error().message();
  EXPECT_EQ(tree_image(canonical()), old_image);
  expect_owned_by_console();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PublishTest, RefusalsBeforeAnythingIsCreated) {
  const std::string zip = make_archive("new");
  const testing::OpenArchive archive(zip);
  const std::string sha = testing::file_sha256(zip);
  for (const std::string& dest : {applications() + "/Other.app", applications() + "/x/../Halcyra.app"}) {
    auto r = desktop_install(host, dest, archive.source(), sha, backup);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().ends_with("Desktop destination is not the canonical /Applications path"));
  }
  auto bad_sha = desktop_install(host, canonical(), archive.source(), std::string(64, '0'), backup);
  ASSERT_FALSE(bad_sha.has_value());
  EXPECT_EQ(bad_sha.error().kind(), errors::ErrorKind::Sha256Mismatch);

  ::chmod(applications().c_str(), 0757);
  auto open = install(zip);
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(open.error().message().ends_with("/Applications is not a trusted root-owned directory"));
  ::chmod(applications().c_str(), 0755);
  ::chown(applications().c_str(), 501, 0);
  EXPECT_FALSE(install(zip).has_value());
  ::chown(applications().c_str(), 0, 0);
  EXPECT_TRUE(sfs::is_empty(applications()));
  EXPECT_TRUE(sfs::is_empty(backup.path));
}

TEST_F(PublishTest, ArchiveWithAnExtraTopLevelEntryIsRefused) {
  const std::string dir = tmp_ / "two";
  sfs::create_directories(dir);
  make_bundle(dir, "new");
  sfs::create_directories(dir + "/__MACOSX");
  const std::string zip = tmp_ / "two.zip";
  ASSERT_EQ(std::system(("cd " + dir + " && zip -qry " + zip + " Halcyra.app __MACOSX").c_str()), 0);
  auto r = install(zip);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().ends_with("unexpected top-level archive entry __MACOSX/")) << r.error().message();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PublishTest, SwapRacedBetweenSnapshotAndExchangeIsUndone) {
  install_existing("old");
  const TreeImage old_image = tree_image(canonical());
  const std::string zip = make_archive("new");
  // Another process replaces the bundle with a copy of itself while the backup is archived.
  scenario("ditto-c", {{"run", {"/bin/sh", "-c",
                                "mv \"$0\" \"$1/raced-away\" && mkdir \"$0\" && cp -a \"$1/raced-away/.\" \"$0/\"",
                                canonical(), host_root()}}});
  auto r = install(zip);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step(), "desktop_publish");
  EXPECT_TRUE(r.error().message().ends_with(
      "publish failed and exact previous Desktop was restored: macOS package executor failed during "
      "desktop_publish: canonical Desktop changed after backup and before atomic exchange"))
      << r.error().message();
  // The racer's bundle is back under the canonical name; ours waits under its stage name.
  EXPECT_EQ(tree_image(canonical()), old_image);
  EXPECT_EQ(leftovers().size(), 1u);
  EXPECT_FALSE(has(evidence::kPublishComplete));

  // The durable backup no longer describes the canonical name: a re-run refuses to go on.
  clear_scenarios();
  auto rerun = install(zip);
  ASSERT_FALSE(rerun.has_value());
  EXPECT_TRUE(rerun.error().message().ends_with("canonical Desktop namespace changed after the durable backup"));
}

// The new bundle is changed between the proof of its identity and its publication (here by root,
// in the work folder, while the backup is archived; a user can do it from the stage on): the tree
// in place is not N's, and the exchange is undone before anything records it.
TEST_F(PublishTest, ABundleChangedAfterItsProofIsNotKept) {
  install_existing("old");
  const TreeImage old_image = tree_image(canonical());
  const std::string zip = make_archive("new");
  scenario("ditto-c", {{"run", {"/bin/sh", "-c", "for c in \"$0\"/.halcyra-desktop-install.*/candidate/Halcyra.app; do "
                                                 "echo extra >\"$c/Contents/extra.txt\"; done",
                                applications()}}});
  auto r = install(zip);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step(), "desktop_publish");
  EXPECT_TRUE(r.error().message().ends_with(
      "publish failed and exact previous Desktop was restored: macOS package executor failed during "
      "desktop_identity: installed Desktop does not match the verified archive identity"))
      << r.error().message();
  EXPECT_EQ(tree_image(canonical()), old_image);
  EXPECT_FALSE(has(evidence::kPublishComplete));
}

// The launch and the commit take the identity of the bundle in place after its user had time with
// it. The publication's proof answers for it only while the bundle is the very tree that was proven:
// every change its user can make, even one that leaves each byte and mode as it was, brings the
// full checks back.
struct ChangeInPlace {
  const char* name;
  int (*apply)(const std::string& file);  // errno, or 0
  bool checked_again;
};

class AChangeInPlace : public PublishTest, public ::testing::WithParamInterface<ChangeInPlace> {};

TEST_P(AChangeInPlace, DecidesWhetherTheIdentityIsTakenAgain) {
  auto id = install(make_archive("new"));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  const std::string file = canonical() + "/Contents/MacOS/Halcyra";
  if (GetParam().apply) {
    const int failed = GetParam().apply(file);
    if (failed == ENOTSUP || failed == EOPNOTSUPP) GTEST_SKIP() << "this file system has no user xattrs";
    ASSERT_EQ(failed, 0) << std::strerror(failed);
  }
  const std::size_t before = calls().size();
  auto again = compute_desktop_identity(host, canonical());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *id);  // no change here alters a byte, a mode or an owner
  EXPECT_EQ(calls().find("codesign --verify", before) != std::string::npos, GetParam().checked_again) << calls();
}

int rewrite_same_bytes(const std::string& f) {
  const std::string bytes = testing::read_file(f);
  const int fd = ::open(f.c_str(), O_WRONLY);
  if (fd < 0) return errno;
  const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok ? 0 : errno;
}
int chmod_and_back(const std::string& f) {
  if (::chmod(f.c_str(), 0700) != 0) return errno;
  return ::chmod(f.c_str(), 0755) == 0 ? 0 : errno;
}
int replace_by_copy(const std::string& f) {
  std::error_code ec;
  sfs::copy_file(f, f + ".copy", ec);
  if (ec) return ec.value();
  if (::chmod((f + ".copy").c_str(), 0755) != 0 || ::chown((f + ".copy").c_str(), testing::kConsoleUid, testing::kConsoleGid) != 0) return errno;
  return ::rename((f + ".copy").c_str(), f.c_str()) == 0 ? 0 : errno;
}
int set_xattr(const std::string& f) {
  return ::setxattr(f.c_str(), "user.halcyra-test", "1", 1, 0) == 0 ? 0 : errno;
}
// LaunchServices marks the bundle it opens (an xattr of the top folder), as the launch itself does.
int marked_opened(const std::string& f) {
  const std::string bundle = sfs::path(f).parent_path().parent_path().parent_path();
  return ::setxattr(bundle.c_str(), "user.com.apple.lastuseddate#PS", "0123456789abcdef", 16, 0) == 0 ? 0 : errno;
}
int times_set_back(const std::string& f) {
  struct stat st {};
  if (::stat(f.c_str(), &st) != 0) return errno;
  if (const int failed = rewrite_same_bytes(f)) return failed;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::utimensat(AT_FDCWD, f.c_str(), times, 0) == 0 ? 0 : errno;
}

INSTANTIATE_TEST_SUITE_P(
    Publish, AChangeInPlace,
    ::testing::Values(ChangeInPlace{"Nothing", nullptr, false},
                      ChangeInPlace{"SameBytesWrittenInPlace", rewrite_same_bytes, true},
                      ChangeInPlace{"ModeChangedAndBack", chmod_and_back, true},
                      ChangeInPlace{"ReplacedByAnIdenticalCopy", replace_by_copy, true},
                      ChangeInPlace{"ExtendedAttributeSet", set_xattr, true},
                      ChangeInPlace{"WrittenWithItsTimesSetBack", times_set_back, true},
                      ChangeInPlace{"MarkedOpenedAtTheTop", marked_opened, false}),
    [](const auto& row) { return std::string(row.param.name); });

// An undo that cannot put the previous state back says so, with both causes.
TEST_F(PublishTest, FailedUndoSaysSo) {
  auto root = open_applications_root(host);
  ASSERT_TRUE(root.has_value()) << root.error().message();
  static constexpr UndoWords kWords{"desktop_publish", "desktop_publish_restore", "publish", "exact previous Desktop"};
  const InstallerError e = undo_outcome(*root, std::unexpected(ENOENT),
                                        InstallerError::host_step("desktop_identity", "installed Desktop does not match"),
                                        kWords);
  EXPECT_EQ(e.step(), "desktop_publish_restore");
  EXPECT_NE(e.message().find("publish failed: "), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("installed Desktop does not match; exact previous Desktop restore failed: No such file or "
                             "directory"),
            std::string::npos)
      << e.message();
}

// The console user changed the bundle the transaction published (here: replaced it with another
// of their own), or took it away, before the rollback: what is at the name is moved aside whole,
// their data kept, and the earlier bundle goes back into the empty name. Refusing instead left a
// transaction that no later run could finish.
class RollbackOverTheUsersChange : public PublishTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RollbackOverTheUsersChange, MovesWhatIsAtTheNameAsideAndPutsThePreviousBack) {
  const bool replaced = GetParam();
  install_existing("old");
  const TreeImage old_image = tree_image(canonical());
  ASSERT_TRUE(install(make_archive("new")).has_value());
  sfs::remove_all(canonical());
  if (replaced) install_existing("third");
  const TreeImage theirs = replaced ? tree_image(canonical()) : TreeImage{};
  auto r = desktop_rollback(host, backup);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(tree_image(canonical()), old_image);
  std::vector<std::string> aside;
  for (const auto& e : sfs::directory_iterator(sfs::path(canonical()).parent_path())) {
    if (e.path().filename().string().starts_with("Halcyra.app.foreign-uid")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), replaced ? 1U : 0U);
  if (replaced) {
    EXPECT_EQ(tree_image(aside.front()), theirs);
  }
  EXPECT_TRUE(has(evidence::kRollbackComplete));
  EXPECT_TRUE(leftovers().empty());
  ASSERT_TRUE(desktop_rollback(host, backup).has_value());
  EXPECT_EQ(tree_image(canonical()), old_image);
}

INSTANTIATE_TEST_SUITE_P(Publish, RollbackOverTheUsersChange, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "AnotherBundle" : "NameEmpty"; });

TEST_F(PublishTest, MarkersAreNeverRewrittenWithOtherContent) {
  const std::string zip = make_archive("new");
  ASSERT_TRUE(os::fs::private_leaf_write(backup, evidence::kPublishIntent, "publish", os::fs::LeafMode::data).has_value());
  auto r = install(zip);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().ends_with("desktop.publish-intent has invalid contents")) << r.error().message();
  EXPECT_EQ(testing::slurp(backup.leaf_path(evidence::kPublishIntent)), "publish");
  EXPECT_FALSE(sfs::exists(canonical()));
}

TEST_F(PublishTest, AbsentMarkerWithoutItsNewlineStopsRollback) {
  ASSERT_TRUE(os::fs::private_leaf_write(backup, evidence::kWasAbsent, "absent", os::fs::LeafMode::data).has_value());
  ASSERT_TRUE(install(make_archive("new")).has_value());
  auto r = desktop_rollback(host, backup);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().ends_with("invalid absent marker")) << r.error().message();
  EXPECT_TRUE(sfs::exists(canonical()));
  EXPECT_EQ(testing::slurp(backup.leaf_path(evidence::kWasAbsent)), "absent");
}

TEST_F(PublishTest, PartialBackupWithoutCompletionLeavesTheCanonicalNameAlone) {
  install_existing("old");
  const TreeImage old_image = tree_image(canonical());
  ASSERT_TRUE(os::fs::private_leaf_write(backup, evidence::kPreviousZip, "not even a zip", os::fs::LeafMode::data).has_value());
  auto r = desktop_rollback(host, backup);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(tree_image(canonical()), old_image);
  EXPECT_FALSE(has(evidence::kRollbackComplete));
}

// The user swaps in a copy of their own between the removal's snapshot and its exchange (here at
// the first sync of the backup directory, the removal's intent marker): a copy of the very bundle,
// but not the object the snapshot saw. The exchange takes it out, the check finds it is not what was
// snapshotted, and the exchange is undone: the copy stays where the user put it.
std::string g_canonical;
std::string g_aside;
ino_t g_backup_ino = 0;
bool g_swapped = false;

int swap_at_backup_sync(int fd, os::sys::SyncKind) {
  struct stat st {};
  if (!g_swapped && ::fstat(fd, &st) == 0 && st.st_ino == g_backup_ino) {
    g_swapped = true;
    const std::string cmd = "mv '" + g_canonical + "' '" + g_aside + "' && cp -a '" + g_aside + "' '" + g_canonical + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return 0;
}

TEST_F(PublishTest, RemovalOfACopySwappedInAfterTheSnapshotIsUndone) {
  ASSERT_TRUE(install(make_archive("new")).has_value());
  const TreeImage installed = tree_image(canonical());
  struct stat st {};
  ASSERT_EQ(::stat(backup.path.c_str(), &st), 0);
  g_canonical = canonical();
  g_aside = host_root() + "/aside.app";
  g_backup_ino = st.st_ino;
  g_swapped = false;
  os::sys::set_durability_hook(&swap_at_backup_sync);
  auto r = desktop_rollback(host, backup);
  os::sys::set_durability_hook(nullptr);
  ASSERT_TRUE(g_swapped);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().ends_with("canonical Desktop changed before conditional removal")) << r.error().message();
  EXPECT_EQ(tree_image(canonical()), installed);
  EXPECT_FALSE(has(evidence::kRollbackComplete));
}

// A kill between the placeholder's exchange and its removal leaves an empty root-only directory
// under the canonical name and the installed bundle under a stage name.
TEST_F(PublishTest, RemovalCutAfterThePlaceholderExchangeFinishesOnRerun) {
  ASSERT_TRUE(install(make_archive("new")).has_value());
  ASSERT_TRUE(os::fs::private_leaf_write(backup, evidence::kRollbackIntent, "rollback\n", os::fs::LeafMode::data).has_value());
  sfs::rename(canonical(), applications() + "/.halcyra-desktop-publish.1.0");
  ASSERT_EQ(::mkdir(canonical().c_str(), 0700), 0);
  auto r = desktop_rollback(host, backup);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(canonical())));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(has(evidence::kRollbackComplete));
}

TEST_F(PublishTest, ValidateAgainstTheInstalledViaRecord) {
  auto id = install(make_archive("new"));
  ASSERT_TRUE(id.has_value());
  plan::InstalledVia record;
  const auto check = [&] { return desktop_validate(host, canonical(), record); };
  const auto ends = [](const Result<>& r, const char* m) { return !r && r.error().message().ends_with(m); };
  EXPECT_TRUE(ends(check(), "installed-via has no Desktop entry"));
  plan::InstalledEntry e;
  e.category = "desktop_app";
  e.path = applications() + "/Other.app";
  record.entries.push_back(e);
  EXPECT_TRUE(ends(check(), "installed-via Desktop path is not canonical"));
  record.entries[0].path = canonical();
  EXPECT_TRUE(ends(check(), "installed-via Desktop digest_kind is not app_tree_v1"));
  record.entries[0].digest_kind = "app_tree_v1";
  EXPECT_TRUE(ends(check(), "installed-via Desktop has no digest"));
  record.entries[0].sha256 = std::string(64, '0');
  EXPECT_TRUE(ends(check(), "canonical Desktop app-tree digest does not match installed-via"));
  record.entries[0].sha256 = id->digest;
  EXPECT_TRUE(check().has_value());
}

}  // namespace
}  // namespace halcyra::macos::desktop
