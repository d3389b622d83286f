// The tree rules, the ownership pass and the app-tree digest on real trees with real modes and
// owners.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "macos/desktop/app_tree_digest.hpp"
#include "macos/desktop/bundle_seal.hpp"
#include "macos/desktop/bundle_tree.hpp"
#include "support/test_support.hpp"

namespace halcyra::macos::desktop {
namespace {

namespace sfs = std::filesystem;
using testing::write_file;

// Contents.b sorts before Contents/a as bytes ('.' < '/'), unlike a walk of sorted listings.
std::string golden_tree(const testing::TempDir& tmp) {
  const std::string b = tmp / "Halcyra.app";
  sfs::create_directories(b + "/Contents");
  write_file(b + "/Contents/a", "abc", 0644);
  write_file(b + "/Contents.b", "x", 0600);
  ::chmod(b.c_str(), 0755);
  ::chmod((b + "/Contents").c_str(), 0755);
  ::chmod((b + "/Contents/a").c_str(), 0644);
  ::chmod((b + "/Contents.b").c_str(), 0600);
  return b;
}

TEST(AppTreeDigest, MatchesTheFormatComputedIndependently) {
  testing::TempDir tmp;
  auto d = desktop_app_tree_digest(golden_tree(tmp));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(*d, "cdef6ec66183e593782dbdfe9249804f25dd3d1bfd72dbc98a215b626e3d1b69");
}

TEST(AppTreeDigest, ModeAndByteCountButOwnerAndListingOrderDoNot) {
  HALCYRA_REQUIRE_ROOT();
  testing::TempDir tmp;
  const std::string b = golden_tree(tmp);
  const std::string base = *desktop_app_tree_digest(b);

  ::chown((b + "/Contents/a").c_str(), 501, 20);
  ::chown(b.c_str(), 501, 20);
  EXPECT_EQ(*desktop_app_tree_digest(b), base) << "owner must not enter the digest";

  // The same tree created in the opposite order has other directory listings.
  testing::TempDir other;
  const std::string o = other / "Halcyra.app";
  sfs::create_directories(o);
  write_file(o + "/Contents.b", "x", 0600);
  sfs::create_directories(o + "/Contents");
  write_file(o + "/Contents/a", "abc", 0644);
  ::chmod(o.c_str(), 0755);
  ::chmod((o + "/Contents").c_str(), 0755);
  ::chmod((o + "/Contents/a").c_str(), 0644);
  ::chmod((o + "/Contents.b").c_str(), 0600);
  EXPECT_EQ(*desktop_app_tree_digest(o), base);

  ::chmod((b + "/Contents/a").c_str(), 0755);
  EXPECT_NE(*desktop_app_tree_digest(b), base) << "0644 -> 0755 must change the digest";
  ::chmod((b + "/Contents/a").c_str(), 0644);
  write_file(b + "/Contents/a", "abd", 0644);
  EXPECT_NE(*desktop_app_tree_digest(b), base) << "one byte must change the digest";
}

struct TreeRow {
  const char* label;
  std::function<void(const std::string&)> plant;  // given the bundle root
  std::string suffix;                             // expected end of the message, after the path
  std::string at;                                 // the planted path, relative
};

std::vector<TreeRow> tree_rows() {
  return {
      {"hard_link", [](const std::string& b) { ::link((b + "/Contents/a").c_str(), (b + "/hl").c_str()); },
       " has 2 hard links", "Contents/a"},
      {"group_writable", [](const std::string& b) { ::chmod((b + "/Contents/a").c_str(), 0664); },
       " is group/world writable", "Contents/a"},
      {"world_writable", [](const std::string& b) { ::chmod((b + "/Contents.b").c_str(), 0602); },
       " is group/world writable", "Contents.b"},
      {"symlink", [](const std::string& b) { ::symlink("/etc/passwd", (b + "/Contents/l").c_str()); },
       " is a symlink", "Contents/l"},
      {"fifo", [](const std::string& b) { ::mkfifo((b + "/Contents/p").c_str(), 0600); },
       " is a special file", "Contents/p"},
  };
}

class TreeTable : public ::testing::TestWithParam<TreeRow> {};

TEST_P(TreeTable, RefusedByTreeCheckAndDigest) {
  testing::TempDir tmp;
  const std::string b = golden_tree(tmp);
  GetParam().plant(b);
  auto digest = desktop_app_tree_digest(b);
  const Result<> via_digest = digest ? Result<>{} : Result<>(std::unexpected(digest.error()));
  for (const Result<>& r : {validate_desktop_tree(b), via_digest}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step(), "desktop_tree_validation");
    const std::string m = r.error().message();
    // A hard link shows under whichever of its two names the walk meets first.
    if (std::string(GetParam().label) == "hard_link") {
      EXPECT_TRUE(m.ends_with(GetParam().suffix)) << m;
    } else {
      EXPECT_TRUE(m.ends_with(b + "/" + GetParam().at + GetParam().suffix)) << m;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, TreeTable, ::testing::ValuesIn(tree_rows()),
                         [](const auto& row_info) { return std::string(row_info.param.label); });

// A seal taken right after a change is no reference (a change in the same clock tick could leave
// no trace); a tick later it is, and it still describes the tree after the bundle is moved, until
// anything in it changes.
TEST(BundleSeal, SettlesATickAfterTheLastChangeAndFollowsTheBundleAcrossAMove) {
  const testing::TempDir tmp;
  const std::string b = golden_tree(tmp);
  auto fresh = take_bundle_seal(b);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_FALSE(seal_settled(*fresh));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto settled = take_bundle_seal(b);
  ASSERT_TRUE(settled.has_value());
  EXPECT_TRUE(seal_settled(*settled));
  EXPECT_EQ(*settled, *fresh);

  sfs::create_directories(tmp / "Applications");
  const std::string moved = tmp / "Applications/Halcyra.app";
  ASSERT_EQ(::rename(b.c_str(), moved.c_str()), 0);
  auto there = take_bundle_seal(moved);
  ASSERT_TRUE(there.has_value());
  EXPECT_TRUE(same_bundle_tree(*settled, *there));

  ::chmod((moved + "/Contents.b").c_str(), 0600);  // the same mode again: only the change time moves
  auto touched = take_bundle_seal(moved);
  ASSERT_TRUE(touched.has_value());
  EXPECT_FALSE(same_bundle_tree(*settled, *touched));
  EXPECT_NE(*touched, *there);
}

TEST(BundleTree, RootThatIsALinkIsNotARealDirectory) {
  testing::TempDir tmp;
  const std::string b = golden_tree(tmp);
  ::symlink(b.c_str(), (tmp / "link.app").c_str());
  auto r = validate_desktop_tree(tmp / "link.app");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().ends_with(tmp / "link.app is not a real directory"));
}

TEST(BundleOwnership, OwnsEveryEntryAndClearsSetIdBits) {
  HALCYRA_REQUIRE_ROOT();
  testing::TempDir tmp;
  const std::string b = golden_tree(tmp);
  ::chmod((b + "/Contents/a").c_str(), 04755);
  ASSERT_TRUE(apply_desktop_ownership(b, 501, 20).has_value());
  for (auto& e : sfs::recursive_directory_iterator(b)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    EXPECT_EQ(st.st_uid, 501u);
    EXPECT_EQ(st.st_gid, 20u);
  }
  struct stat st {};
  ::lstat((b + "/Contents/a").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(check_desktop_owner(b, 501, 20).has_value());
  auto wrong = check_desktop_owner(b, 502, 20);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().message().ends_with(b + " owner is 501:20, expected 502:20")) << wrong.error().message();
}

// Whose Desktop it is: the top entry's owner names the account; damage below it (another owner
// inside) does not make it someone else's, and a link another account planted there is theirs.
TEST(BundleOwnership, TheTopEntryNamesTheAccountTheDesktopBelongsTo) {
  HALCYRA_REQUIRE_ROOT();
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* refusal;  // nullptr: the Desktop is account 501's (or absent)
  };
  const Case cases[] = {
      {"absent", [](const std::string&) {}, nullptr},
      {"own, a foreign file inside",
       [](const std::string& b) {
         sfs::create_directories(b + "/Contents");
         ::chown(b.c_str(), 501, 20);
         write_file(b + "/Contents/x", "x", 0644);
       },
       nullptr},
      {"another account's",
       [](const std::string& b) {
         sfs::create_directories(b);
         ::chown(b.c_str(), 502, 20);
       },
       " owner is 502:20, expected 501:20"},
      {"root's", [](const std::string& b) { sfs::create_directories(b); }, " owner is 0:0, expected 501:20"},
      {"another account's link",
       [](const std::string& b) {
         sfs::create_symlink("/tmp", b);
         ::lchown(b.c_str(), 502, 20);
       },
       " owner is 502:20, expected 501:20"},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    const std::string b = tmp / "Halcyra.app";
    c.make(b);
    const Result<> r = check_desktop_account(b, 501, 20);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_TRUE(r.error().message().ends_with("desktop_ownership: " + b + c.refusal)) << r.error().message()
          << c.what;
    }
  }
}

}  // namespace
}  // namespace halcyra::macos::desktop
