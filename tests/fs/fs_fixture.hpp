// A console user's home owned by a uid that has no account (none is needed for ownership), next to
// a sentinel tree outside the home whose every byte and inode must survive each attack.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "errors/installer_error.hpp"
#include "os/fs/managed_root.hpp"
#include "support/test_support.hpp"

namespace halcyra::os::fs::testing {

// The names in a directory, "." and ".." aside.
inline std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

inline constexpr std::uint32_t kUser = 4242;
inline constexpr std::uint32_t kGroup = 4343;

struct NodeState {
  std::uint32_t mode = 0, uid = 0, gid = 0;
  std::uint64_t ino = 0, nlink = 0;
  std::string content;  // file bytes or link target
  friend bool operator==(const NodeState&, const NodeState&) = default;
};
using TreeSnapshot = std::map<std::string, NodeState>;

inline TreeSnapshot snapshot(const std::string& root) {
  TreeSnapshot out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    struct stat st {};
    const std::string p = it->path().string();
    if (::lstat(p.c_str(), &st) != 0) continue;
    NodeState n{static_cast<std::uint32_t>(st.st_mode), st.st_uid, st.st_gid, st.st_ino,
                static_cast<std::uint64_t>(st.st_nlink), {}};
    if (S_ISREG(st.st_mode)) {
      n.content = halcyra::testing::read_file(p);
    } else if (S_ISLNK(st.st_mode)) {
      n.content = std::filesystem::read_symlink(p).string();
    }
    out[p.substr(root.size())] = n;
  }
  return out;
}

class HomeFixture : public ::testing::Test {
 public:
  void SetUp() override {
    HALCYRA_REQUIRE_ROOT();
    home_ = tmp_ / "home";
    outside_ = tmp_ / "outside";
    make_dir(home_, 0755);
    make_dir(outside_, 0755);
    make_dir(outside_ + "/dir", 0755);
    halcyra::testing::write_file(outside_ + "/dir/file", "sentinel bytes", 0644);
    seal();
  }

  // Records the sentinel tree as it must stay; called again after an attack has been arranged
  // (a hard link to a sentinel file changes its link count).
  void seal() { before_ = snapshot(outside_); }

  void TearDown() override {
    if (!before_.empty()) {
      EXPECT_EQ(snapshot(outside_), before_) << "the sentinel tree changed";
    }
  }

  // A directory in the home owned by the user unless told otherwise.
  void make_dir(const std::string& path, mode_t mode, std::uint32_t uid = kUser,
                std::uint32_t gid = kGroup) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  void make_file(const std::string& path, std::string_view bytes, mode_t mode = 0600,
                 std::uint32_t uid = kUser, std::uint32_t gid = kGroup) {
    halcyra::testing::write_file(path, bytes, mode);
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  }

  // A symbolic link planted by the user.
  void make_link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    ASSERT_EQ(::lchown(at.c_str(), kUser, kGroup), 0);
  }

  ManagedRoot root() {
    auto r = secure_root(home_, kUser, kGroup);
    EXPECT_TRUE(r) << r.error().message();
    return std::move(*r);
  }
  std::string at(std::string_view rel) const { return home_ + "/" + std::string(rel); }

  static struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  halcyra::testing::TempDir tmp_;
  std::string home_, outside_;
  TreeSnapshot before_;
};

// The message of a failed result, or "<success>".
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? std::string("<success>") : r.error().message();
}

}  // namespace halcyra::os::fs::testing
