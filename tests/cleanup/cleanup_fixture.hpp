// Real directory trees for the cleanup tests: a parent standing in for the per-user root and a
// transaction directory inside it, owned by the test's own euid:egid.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "os/sys/unique_fd.hpp"
#include "support/test_support.hpp"
#include "transaction/cleanup/cleanup.hpp"
#include "transaction/cleanup/cleanup_ledger.hpp"
#include "transaction/cleanup/cleanup_tree.hpp"

namespace halcyra::transaction::test {

using halcyra::testing::TempDir;
using halcyra::testing::write_file;

inline void make_dir(const std::string& path, mode_t mode = 0700) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline os::sys::UniqueFd open_dir(const std::string& path) {
  return os::sys::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Every path below dir, relative, sorted, directories marked with a trailing "/".
inline std::vector<std::string> tree_of(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string rel = prefix + n;
    if (S_ISDIR(lstat_of(dir + "/" + n).st_mode)) {
      out.push_back(rel + "/");
      for (auto& child : tree_of(dir + "/" + n, rel + "/")) out.push_back(child);
    } else {
      out.push_back(rel);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The per-user root stand-in and one transaction directory "tx" holding what a finished run
// leaves: the journal, the lock and the (empty) staging and backup directories.
struct CleanupFixture {
  TempDir parent;
  std::string root = parent / "tx";
  std::uint32_t uid = ::geteuid();
  std::uint32_t gid = ::getegid();

  CleanupFixture() {
    make_dir(root);
    write_file(root + "/transaction-journal.json", "{}", 0600);
    write_file(root + "/transaction.lock", "", 0600);
    make_dir(root + "/staging");
    make_dir(root + "/backup");
    pin();
  }

  std::uint64_t dev() const { return device_number(lstat_of(root).st_dev); }
  std::uint64_t ino() const { return lstat_of(root).st_ino; }
  std::string tombstone() const { return tombstone_name(dev_, ino_); }
  std::string tombstone_path() const { return parent / tombstone(); }
  std::string ledger_path() const { return parent / ledger_name(tombstone()); }

  // Identity of the root as the caller verified it, taken before any test changes it.
  void pin() {
    dev_ = dev();
    ino_ = ino();
  }
  Result<> cleanup() { return retained_tree_cleanup(root, dev_, ino_, uid, gid); }

  CleanupLedger fresh_ledger() const {
    CleanupLedger l;
    l.original_leaf_hex = hex_encode("tx");
    l.tombstone_leaf = tombstone();
    l.root_dev = dev_;
    l.root_ino = ino_;
    l.expected_uid = uid;
    l.expected_gid = gid;
    return l;
  }
  // The snapshot of whatever tree is under the tombstone now, in deletion order.
  std::vector<CleanupLedgerEntry> entries_of_tombstone() const {
    auto fd = open_dir(tombstone_path());
    auto snapshot = snapshot_retained_tree(fd.get(), tombstone_path(), uid, gid);
    EXPECT_TRUE(snapshot) << snapshot.error().message();
    return flatten_snapshot(*snapshot);
  }
  void write_ledger(const CleanupLedger& l) const {
    auto fd = open_dir(parent.path());
    auto r = persist_cleanup_ledger(fd.get(), parent.path(), ledger_name(tombstone()), l);
    ASSERT_TRUE(r) << r.error().message();
  }
  void rename_to_tombstone() const {
    ASSERT_EQ(::rename(root.c_str(), tombstone_path().c_str()), 0);
  }

  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

inline std::string decoded(const CleanupLedgerEntry& e) { return *hex_decode(e.relative_hex); }

}  // namespace halcyra::transaction::test
