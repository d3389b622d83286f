/*
 * Checks leaf files kept in a mode-0700 directory, the removal of trees below it, the cleanup of a
 * private root and atomic replacement by path, all against the real file system. The fixture makes
 * the directory and opens a descriptor on it; its tests hand both to the calls, then look at
 * names, modes and bytes through plain paths. Refusals are compared as whole messages, so changed
 * wording fails here just as changed behaviour does. In the two parameterised suites a case's
 * function arranges the state first, and placeholders in its expected text are filled in at run
 * time.
 */
#include "os/fs/private_leaf.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "fs_fixture.hpp"
#include "os/fs/atomic_replace.hpp"

namespace halcyra::os::fs::testing {
namespace {

using halcyra::testing::read_file;
using halcyra::testing::TempDir;
using halcyra::testing::write_file;

// Uses lstat, so a symlink is judged by its own mode and not its target's. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits: 0100600 gives 0600. If lstat
// fails, the test is marked failed and 0 comes back.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A private directory of the current process's owner (root in CI; any user works).
class PrivateLeafTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests can rely on a valid
  // dir_.
  void SetUp() override {
    path_ = tmp_ / "txn";
    ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
    dir_.path = path_;
    dir_.fd = sys::UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Effective ids, because a file the process creates belongs to its effective user.
    dir_.uid = ::geteuid();
    dir_.gid = ::getegid();
    ASSERT_TRUE(dir_.fd);
  }
  std::string at(std::string_view leaf) const { return path_ + "/" + std::string(leaf); }

  // Declared before dir_, so it is destroyed after it: the descriptor's owner goes first.
  TempDir tmp_;
  std::string path_;
  PrivateDir dir_;
};

TEST_F(PrivateLeafTest, WriteReplacesDurablyWithTheLeafMode) {
  ASSERT_EQ(message_of(private_leaf_write(dir_, "marker", "one", LeafMode::data)), "<success>");
  EXPECT_EQ(mode_of(at("marker")), 0600u);
  ASSERT_EQ(message_of(private_leaf_write(dir_, "marker", "two", LeafMode::data)), "<success>");
  // The read names the leaf mode too, so it also confirms that the replaced file still counts as a
  // data leaf.
  EXPECT_EQ(*private_leaf_read(dir_, "marker", LeafMode::data), "two");
  ASSERT_TRUE(private_leaf_write(dir_, "tool", "#!", LeafMode::executable));
  EXPECT_EQ(mode_of(at("tool")), 0700u);
  // Comparing the exact set of names also shows that the three writes left no temporary behind.
  EXPECT_EQ(names_in(path_), (std::set<std::string>{"marker", "tool"}));
  // The star takes the answer out of the result. Without it the check would test whether the
  // lookup worked, which is also true for an absent leaf.
  EXPECT_TRUE(*private_leaf_exists(dir_, "marker"));
  EXPECT_FALSE(*private_leaf_exists(dir_, "absent"));
}

TEST_F(PrivateLeafTest, ExistingLeafOfTheWrongKindIsRefusedBeforeAnyWrite) {
  // Mode 0644 where a data leaf needs 0600: the write must refuse to replace the file, not quietly
  // tighten it.
  write_file(at("loose"), "keep", 0644);
  const std::string own = std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
  EXPECT_EQ(message_of(private_leaf_write(dir_, "loose", "new", LeafMode::data)),
            "installer transaction invariant failed: private leaf " + at("loose") +
                " is not a regular single-link " + own + " mode 0600 file");
  EXPECT_EQ(read_file(at("loose")), "keep");
  // A data leaf is not an executable leaf.
  ASSERT_TRUE(private_leaf_write(dir_, "data", "d", LeafMode::data));
  // Kind is judged by exact mode: the file just written is 0600, and an executable leaf must be
  // 0700.
  EXPECT_EQ(message_of(private_leaf_read(dir_, "data", LeafMode::executable)),
            "installer transaction invariant failed: private leaf " + at("data") +
                " is not a regular single-link " + own + " mode 0700 file");
  EXPECT_EQ(names_in(path_), (std::set<std::string>{"data", "loose"}));
}

struct OpenCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture and get the directory as
  // an argument.
  void (*arrange)(const std::string& dir);
  std::string_view leaf;
  const char* expected;  // {path} is the leaf's full path, {own} the process's uid:gid
  friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }
};

class PrivateLeafOpenTest : public PrivateLeafTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(PrivateLeafOpenTest, RefusesWhatIsNotAPrivateLeaf) {
  const OpenCase& c = GetParam();
  // A fatal assertion inside arrange returns from arrange alone; the test is marked failed but
  // carries on.
  c.arrange(path_);
  std::string expected = c.expected;
  const std::string own = std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
  // Replaces the first occurrence of each placeholder and leaves text without one as it is, as in
  // the two cases about malformed names.
  for (auto [from, to] : {std::pair<std::string, std::string>{"{path}", at(c.leaf)}, {"{own}", own}})
    if (auto pos = expected.find(from); pos != std::string::npos) expected.replace(pos, from.size(), to);
  EXPECT_EQ(message_of(private_leaf_read(dir_, c.leaf, LeafMode::data)), expected);
}

// The malformed names arrange nothing and expect a different message from Missing, so a refusal of
// the name can be told from a failed lookup. The NUL case gives its length, 3, because a view
// built from the bare literal would end after "n".
const OpenCase kOpenCases[] = {
    {"Missing", [](const std::string&) {}, "journal",
     "installer transaction invariant failed: private leaf {path} does not exist"},
    {"Symlink",
     [](const std::string& d) {
       // The target is itself a single-link 0600 file, so code that followed the link would find
       // nothing to object to.
       write_file(d + "/../outside", "secret", 0600);
       ASSERT_EQ(::symlink("../outside", (d + "/journal").c_str()), 0);
     },
     "journal",
     "installer transaction invariant failed: private leaf {path} is not a regular single-link "
     "{own} mode 0600 file"},
    {"HardLink",
     [](const std::string& d) {
       // Type and mode are right here; the second name raises the link count to 2, and that alone
       // must cause the refusal.
       write_file(d + "/journal", "x", 0600);
       ASSERT_EQ(::link((d + "/journal").c_str(), (d + "/second").c_str()), 0);
     },
     "journal",
     "installer transaction invariant failed: private leaf {path} is not a regular single-link "
     "{own} mode 0600 file"},
    {"Directory", [](const std::string& d) { ASSERT_EQ(::mkdir((d + "/journal").c_str(), 0600), 0); },
     "journal",
     "installer transaction invariant failed: private leaf {path} is not a regular single-link "
     "{own} mode 0600 file"},
    {"NestedName", [](const std::string&) {}, "a/b",
     "installer transaction invariant failed: private leaf a/b is not a single path component"},
    {"NulByte", [](const std::string&) {}, std::string_view("n\0x", 3),
     "installer transaction invariant failed: private leaf contains a NUL byte"},
};

INSTANTIATE_TEST_SUITE_P(PrivateLeaf, PrivateLeafOpenTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PrivateLeafTest, OpenChecksByNameAndByDescriptor) {
  ASSERT_TRUE(private_leaf_write(dir_, "lock", "", LeafMode::data));
  auto fd = private_leaf_open(dir_, "lock", LeafAccess::read_write, LeafMode::data);
  ASSERT_TRUE(fd) << fd.error().message();
  // The access mode is a field of values, not separate flags, so it is masked out and compared
  // whole.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(PrivateLeafTest, TreeRemovalGoesThroughDescriptorsAndRefusesHardLinks) {
  ASSERT_EQ(::mkdir(at("staging").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(at("staging/deep").c_str(), 0700), 0);
  write_file(at("staging/deep/file"), "x", 0600);
  write_file(tmp_ / "outside", "kept", 0600);
  ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), at("staging/link").c_str()), 0);
  // Points at the directory that holds the whole test, so a removal that followed it would reach
  // "outside" and more.
  ASSERT_EQ(::symlink(tmp_.path().c_str(), at("staging/dirlink").c_str()), 0);
  ASSERT_EQ(message_of(remove_transaction_tree(dir_.fd.get(), "staging", at("staging"))), "<success>");
  EXPECT_TRUE(names_in(path_).empty());
  EXPECT_EQ(read_file(tmp_ / "outside"), "kept");  // links are removed, never followed
  // The tree is already gone: removing it again must succeed.
  EXPECT_EQ(message_of(remove_transaction_tree(dir_.fd.get(), "staging", at("staging"))), "<success>");

  ASSERT_EQ(::mkdir(at("backup").c_str(), 0700), 0);
  // The entry shares its inode with "outside", so its link count is 2. The refusal names the
  // entry's full path, not just the tree's.
  ASSERT_EQ(::link((tmp_ / "outside").c_str(), at("backup/linked").c_str()), 0);
  EXPECT_EQ(message_of(remove_transaction_tree(dir_.fd.get(), "backup", at("backup"))),
            "installer transaction invariant failed: refusing cleanup of hard-linked transaction "
            "leaf " + at("backup/linked"));
  EXPECT_EQ(read_file(tmp_ / "outside"), "kept");
}

TEST_F(PrivateLeafTest, TreeRemovalHandlesDepthBeyondRecursionComfort) {
  std::string rel = "deep";
  ASSERT_EQ(::mkdir(at(rel).c_str(), 0700), 0);
  int fd = ::open(at(rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Builds 200 levels below "deep", holding one descriptor between rounds. If an openat fails, the
  // next round's mkdirat gets -1 and its assertion ends the test.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  EXPECT_EQ(message_of(remove_transaction_tree(dir_.fd.get(), "deep", at("deep"))), "<success>");
  EXPECT_TRUE(names_in(path_).empty());
}

// ---------------------------------------------------------------------------------------------

struct CleanupCase {
  const char* name;
  void (*arrange)(const std::string& root);  // root is "{tmp}/root", not yet created
  const char* path;                          // "{root}" or a literal
  const char* expected;                      // {root} substituted
  bool root_remains;
  friend void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }
};

class TransactionCleanupTest : public ::testing::TestWithParam<CleanupCase> {};

void private_root(const std::string& root) { ASSERT_EQ(::mkdir(root.c_str(), 0700), 0); }

// Needs root because the expected owner is 0:0 and one case gives the directory to another user.
TEST_P(TransactionCleanupTest, RemovesOnlyAnEmptyExactRoot) {
  HALCYRA_REQUIRE_ROOT();
  const CleanupCase& c = GetParam();
  TempDir tmp;
  const std::string root = tmp / "root";
  c.arrange(root);
  // Six is the length of "{root}". "{root}/" becomes the root with a slash after it, while
  // "relative" and "/" pass through unchanged.
  auto subst = [&](std::string s) {
    if (auto pos = s.find("{root}"); pos != std::string::npos) s.replace(pos, 6, root);
    return s;
  };
  EXPECT_EQ(message_of(transaction_cleanup(subst(c.path))), subst(c.expected));
  EXPECT_EQ(::access(root.c_str(), F_OK) == 0, c.root_remains);
}

INSTANTIATE_TEST_SUITE_P(
    PrivateLeaf, TransactionCleanupTest,
    ::testing::Values(
        CleanupCase{"Empty", private_root, "{root}", "<success>", false},
        CleanupCase{"TrailingSlash", private_root, "{root}/", "<success>", false},
        CleanupCase{"Missing", [](const std::string&) {}, "{root}", "<success>", false},
        CleanupCase{"StillHoldsEntries",
                    [](const std::string& r) {
                      private_root(r);
                      // A root that still has entries is left in place, and the call reports
                      // success: callers cannot take success to mean that the directory is gone.
                      write_file(r + "/ledger", "x", 0600);
                    },
                    "{root}", "<success>", true},
        CleanupCase{"WrongMode",
                    [](const std::string& r) {
                      private_root(r);
                      ASSERT_EQ(::chmod(r.c_str(), 0755), 0);
                    },
                    "{root}",
                    "macOS package executor failed during transaction_cleanup: {root} mode is not 0700",
                    true},
        CleanupCase{"WrongOwner",
                    [](const std::string& r) {
                      private_root(r);
                      // The mode stays 0700 and the group 0, so the user id is the only mismatch.
                      ASSERT_EQ(::chown(r.c_str(), kUser, 0), 0);
                    },
                    "{root}",
                    "macOS package executor failed during secure_walk: {root} is not the expected "
                    "0:0 directory",
                    true},
        CleanupCase{"NoParent", private_root, "relative",
                    "macOS package executor failed during transaction_cleanup: private root has no parent",
                    true},
        CleanupCase{"NoLeaf", private_root, "/",
                    "macOS package executor failed during transaction_cleanup: private root has no leaf",
                    true}));

TEST(TransactionCleanup, NulBytesAreRefused) {
  // The explicit length of 7 keeps the bytes after the NUL. The last slash splits the path, so the
  // NUL falls in the parent here and in the leaf below.
  EXPECT_EQ(message_of(transaction_cleanup(std::string("/tm\0p/x", 7))),
            "macOS package executor failed during transaction_cleanup: parent contains a NUL byte");
  EXPECT_EQ(message_of(transaction_cleanup(std::string("/tmp/x\0", 7))),
            "macOS package executor failed during transaction_cleanup: leaf contains a NUL byte");
}

// ---------------------------------------------------------------------------------------------

TEST(AtomicReplace, CreatesParentsReplacesAndRefusesNonRegularTargets) {
  TempDir tmp;
  const std::string target = tmp / "a/b/agentd";
  ASSERT_EQ(message_of(atomic_replace(target, "v1", LeafMode::executable)), "<success>");
  EXPECT_EQ(read_file(target), "v1");
  EXPECT_EQ(mode_of(target), 0700u);
  // The mode follows the call and not the file being replaced: 0700 becomes 0600. A private leaf
  // write would refuse such a mismatch.
  ASSERT_EQ(message_of(atomic_replace(target, "v2", LeafMode::data)), "<success>");
  EXPECT_EQ(read_file(target), "v2");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(tmp / "a/b"), std::set<std::string>{"agentd"});

  // The link leads to a regular file, so the refusal must come from the link itself; the victim's
  // bytes are checked at the end.
  write_file(tmp / "victim", "untouched", 0644);
  ASSERT_EQ(::symlink((tmp / "victim").c_str(), (tmp / "link").c_str()), 0);
  EXPECT_EQ(message_of(atomic_replace(tmp / "link", "x", LeafMode::data)),
            "installer transaction invariant failed: refusing atomic replace of non-regular path " +
                (tmp / "link"));
  EXPECT_EQ(message_of(atomic_replace(tmp / "a", "x", LeafMode::data)),
            "installer transaction invariant failed: refusing atomic replace of non-regular path " +
                (tmp / "a"));
  EXPECT_EQ(read_file(tmp / "victim"), "untouched");
}

TEST(AtomicReplace, RelativePathLandsInTheCurrentDirectory) {
  TempDir tmp;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // The result is kept and checked only after changing back. The current directory belongs to the
  // whole process, so a fatal assertion before that would leave later tests running in this one.
  auto r = atomic_replace("plain", "bytes", LeafMode::data);
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_EQ(message_of(r), "<success>");
  EXPECT_EQ(read_file(tmp / "plain"), "bytes");
}

}  // namespace
}  // namespace halcyra::os::fs::testing
