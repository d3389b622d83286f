/*
 * Checks how an installer's private directories and lock files are created, reused, refused and
 * removed, against a host laid out under a temporary directory. The fixture leaves the base root
 * absent, so a test either opens the roots through the real calls or plants a defective one first,
 * then compares the resulting message with the exact expected text. The order follows a run: base
 * root, per-user root inside it, coordinator lock, transaction directory, then its own lock and
 * subdirectories. The two parameterised suites cover refusals, one for the roots and one for the
 * transaction directory. Plain tests without the fixture cover the naming and error text, which
 * touch no disk.
 */
#include "transaction/transaction_root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "os/host_layout.hpp"
#include "support/test_support.hpp"

namespace halcyra::transaction {
namespace {

using halcyra::testing::TempDir;
using halcyra::testing::write_file;

// Becomes the last component of the per-user root, as in ".../halcyra-installer-transactions/501".
// It does not own that directory, which the tests expect to be 0:0.
constexpr std::uint32_t kConsoleUid = 501;

// Folds success and failure into one string, so a single EXPECT_EQ checks either outcome and a
// mismatch prints the real error. The value inside the result is never read, so T may be a
// move-only guard.
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? std::string("<success>") : r.error().message();
}

// Uses lstat, so a symlink is described itself and not its target. If the call fails, the failure
// is recorded but the test goes on with an all-zero struct.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A dangling symlink counts as existing, because lstat does not follow it. Any lstat error reads
// as absent, including a parent directory that is already gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The search resumes after the inserted text, so a replacement that itself contains the token is
// not expanded again. The token must not be empty, since an empty one matches at every position
// and the loop would not end.
void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// A host under a temporary directory with "/private/var/tmp" present, as on a fresh machine.
class TransactionRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALCYRA_REQUIRE_ROOT();
    layout_ = os::HostLayout::rooted(tmp_.path());
    // Stops at the parent on purpose: the base root has to be absent, because the planted cases
    // create it with mkdir, which fails on a path that exists.
    std::filesystem::create_directories(layout_.private_var_tmp);
    base_ = layout_.transaction_base;
    user_root_ = per_user_root_path(layout_, kConsoleUid);
  }

  // Base root and per-user root as a first run leaves them.
  void open_roots() {
    // The base root comes first because the per-user root lies inside it.
    ASSERT_EQ(message_of(open_private_root(base_)), "<success>");
    ASSERT_EQ(message_of(open_private_root(user_root_)), "<success>");
  }

  TempDir tmp_;
  os::HostLayout layout_;
  std::string base_, user_root_;
};

// Walks one whole run in order: roots, lock, release, removal, and then the start of a second run.
TEST_F(TransactionRootTest, FreshMachineCreatesRootsLocksAndLeavesNothingBehind) {
  EXPECT_EQ(user_root_, layout_.host_path("/private/var/tmp/halcyra-installer-transactions/501"));
  open_roots();
  for (const auto& dir : {base_, user_root_}) {
    struct stat st = lstat_of(dir);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 also keeps the setuid, setgid and sticky bits, so a directory with mode 01700
    // would fail here although its permission bits are right.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  auto guard = acquire_coordinator_lock(user_root_);
  ASSERT_TRUE(guard) << guard.error().message();
  struct stat lock = lstat_of(user_root_ + "/coordinator.lock");
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  EXPECT_EQ(lock.st_nlink, 1u);

  // The guard is moved in, so it is spent after this call. Release also deletes the lock file, and
  // that has to happen before the next step, since a root that still holds the file is not empty.
  ASSERT_EQ(message_of(release_coordinator_lock(std::move(*guard))), "<success>");
  EXPECT_FALSE(exists(user_root_ + "/coordinator.lock"));
  ASSERT_EQ(message_of(remove_per_user_root_if_empty(user_root_)), "<success>");
  EXPECT_FALSE(exists(user_root_));
  EXPECT_TRUE(exists(base_));
  // A second run finds the base root and recreates its own root.
  open_roots();
}

// A root that is still in use is not an error: the removal reports success and leaves the
// directory and its transaction in place.
TEST_F(TransactionRootTest, PerUserRootStaysWhileItHoldsATransaction) {
  open_roots();
  auto leaf = transaction_leaf(std::string("1.2.3"), "aarch64-apple-darwin", "manifest");
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(open_transaction_directory(user_root_ + "/" + *leaf));
  EXPECT_EQ(message_of(remove_per_user_root_if_empty(user_root_)), "<success>");
  EXPECT_TRUE(exists(user_root_ + "/" + *leaf));
}

// ---------------------------------------------------------------------------------------------
// Roots that are not what a previous run of ours would have left: refused, and left unchanged.

enum class Call { base_root, user_root, coordinator };

// One planted state, the call that must refuse it and the exact message. The arrange functions are
// lambdas without captures, which is what lets them convert to plain function pointers. PrintTo
// makes the test framework show the name in place of raw bytes.
struct RootCase {
  const char* name;
  void (*arrange)(const std::string& base, const std::string& user_root);
  Call call;
  const char* expected;  // {base} and {user} substituted
  friend void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }
};

class RootIdentityTest : public TransactionRootTest, public ::testing::WithParamInterface<RootCase> {};

// The roots are not opened here, because each case builds its own. Comparing mode and owner before
// and after proves that a wrong root is refused and not repaired by a chmod or chown.
TEST_P(RootIdentityTest, IsRefusedAndUnchanged) {
  const RootCase& c = GetParam();
  c.arrange(base_, user_root_);
  // Needs the base root to exist, so cases aimed at the user root or the coordinator must create
  // it too. For the symlink case this records the link itself.
  const auto before_base = lstat_of(base_);
  std::string got;
  switch (c.call) {
    case Call::base_root: got = message_of(open_private_root(base_)); break;
    case Call::user_root: got = message_of(open_private_root(user_root_)); break;
    case Call::coordinator: got = message_of(acquire_coordinator_lock(user_root_)); break;
  }
  std::string expected = c.expected;
  replace_all(expected, "{base}", base_);
  replace_all(expected, "{user}", user_root_);
  EXPECT_EQ(got, expected);
  const auto after_base = lstat_of(base_);
  EXPECT_EQ(after_base.st_mode, before_base.st_mode);
  EXPECT_EQ(after_base.st_uid, before_base.st_uid);
  EXPECT_FALSE(exists(user_root_ + "/coordinator.lock"));
}

// The mode is set by chmod because mkdir filters its mode through the umask: 0755 under umask 077
// would come out as 0700 and the case would test nothing. The chown also fixes the group to 0, as
// a new directory can inherit its parent's group. It returns void because the ASSERT macros
// require that.
void mkdir_exact(const std::string& path, mode_t mode, uid_t uid = 0) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), uid, 0), 0);
}

// The wide-mode base keeps owner 0 and the foreign-owned base keeps mode 0700, so each message can
// be traced to one property. For the base root, a wrong owner, a symlink and a file share one
// message, while a wrong mode has its own; the coordinator uses a single message for its three
// cases.
const RootCase kRootCases[] = {
    {"BaseWithWideMode", [](const std::string& b, const std::string&) { mkdir_exact(b, 0755); },
     Call::base_root,
     "macOS package executor failed during transaction_root: existing private root {base} is not "
     "exact mode 0700"},
    {"BaseOfAnotherOwner",
     [](const std::string& b, const std::string&) { mkdir_exact(b, 0700, 4242); }, Call::base_root,
     "macOS package executor failed during transaction_root: {base} is not the expected 0:0 "
     "directory"},
    {"BaseIsSymlink",
     [](const std::string& b, const std::string&) {
       // The link's target has the right owner and mode, so following the link would let this case
       // pass.
       mkdir_exact(b + ".real", 0700);
       ASSERT_EQ(::symlink((b + ".real").c_str(), b.c_str()), 0);
     },
     Call::base_root,
     "macOS package executor failed during transaction_root: {base} is not the expected 0:0 "
     "directory"},
    {"BaseIsFile", [](const std::string& b, const std::string&) { write_file(b, "", 0600); },
     Call::base_root,
     "macOS package executor failed during transaction_root: {base} is not the expected 0:0 "
     "directory"},
    {"UserRootWithWideMode",
     [](const std::string& b, const std::string& u) {
       // The base is correct here, which leaves the user root as the only thing to refuse.
       mkdir_exact(b, 0700);
       mkdir_exact(u, 0750);
     },
     Call::user_root,
     "macOS package executor failed during transaction_root: existing private root {user} is not "
     "exact mode 0700"},
    {"CoordinatorRootWithWideMode",
     [](const std::string& b, const std::string& u) {
       mkdir_exact(b, 0700);
       mkdir_exact(u, 0755);
     },
     Call::coordinator,
     "macOS package executor failed during transaction_coordinator_lock: coordinator root is not "
     "the expected private directory"},
    {"CoordinatorRootOfAnotherOwner",
     [](const std::string& b, const std::string& u) {
       mkdir_exact(b, 0700);
       mkdir_exact(u, 0700, 4242);
     },
     Call::coordinator,
     "macOS package executor failed during transaction_coordinator_lock: coordinator root is not "
     "the expected private directory"},
    {"CoordinatorRootIsSymlink",
     [](const std::string& b, const std::string& u) {
       mkdir_exact(b, 0700);
       mkdir_exact(b + "/elsewhere", 0700);
       // A relative target resolves from the directory holding the link, so "elsewhere" is the
       // valid directory just made in the base root.
       ASSERT_EQ(::symlink("elsewhere", u.c_str()), 0);
     },
     Call::coordinator,
     "macOS package executor failed during transaction_coordinator_lock: coordinator root is not "
     "the expected private directory"},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(TransactionRoot, RootIdentityTest, ::testing::ValuesIn(kRootCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------

TEST_F(TransactionRootTest, CoordinatorHeldByAnotherProcessFailsAtOnce) {
  open_roots();
  // Two pipes order the processes: the child reports on ready once it has tried the lock, and
  // keeps the lock until the parent writes to done.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs no destructors and does not delete the temporary
  // directory the parent is still using.
  if (child == 0) {
    auto guard = acquire_coordinator_lock(user_root_);
    char c = guard ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    if (guard) (void)release_coordinator_lock(std::move(*guard));
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has answered, so the attempt below cannot run before the lock is held.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  // The child releases only after the write to done further down, so an acquire that waited would
  // hang here. Error 11 is EAGAIN as Linux numbers it.
  EXPECT_EQ(message_of(acquire_coordinator_lock(user_root_)),
            "macOS package executor failed during transaction_coordinator_lock: another package "
            "transaction owns the console user: Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(exists(user_root_ + "/coordinator.lock"));  // still the holder's

  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  // Waiting for the child to exit guarantees its release is finished before the lock is taken
  // again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  auto guard = acquire_coordinator_lock(user_root_);
  ASSERT_TRUE(guard) << guard.error().message();
  EXPECT_TRUE(release_coordinator_lock(std::move(*guard)));
}

TEST_F(TransactionRootTest, StaleLockFileOfAKilledRunDoesNotBlock) {
  open_roots();
  // The file is present but no process holds a lock on it. Ownership rests on the held lock, not
  // on the file's existence.
  write_file(user_root_ + "/coordinator.lock", "", 0600);
  auto guard = acquire_coordinator_lock(user_root_);
  ASSERT_TRUE(guard) << guard.error().message();
  EXPECT_TRUE(release_coordinator_lock(std::move(*guard)));
  EXPECT_FALSE(exists(user_root_ + "/coordinator.lock"));

  // A lock file that is not a private leaf is refused rather than used.
  write_file(user_root_ + "/coordinator.lock", "", 0644);
  EXPECT_EQ(message_of(acquire_coordinator_lock(user_root_)),
            "installer transaction invariant failed: private leaf " + user_root_ +
                "/coordinator.lock is not a regular single-link 0:0 mode 0600 file");
}

// Both causes must survive in the combined message, run error first. The step is the release's own
// name, not the "transaction_coordinator_unlock" of the inner error.
TEST(TransactionRootErrors, ReleaseFailureIsComposedWithTheRunError) {
  auto e = coordinator_release_failure(InstallerError::transaction_invariant("boom"),
                                       InstallerError::host_step("transaction_coordinator_unlock", "x"));
  EXPECT_EQ(e.step(), "transaction_coordinator_release");
  EXPECT_NE(e.message().find("installer transaction invariant failed: boom; coordinator release "
                             "failed: macOS package executor failed during "
                             "transaction_coordinator_unlock: x"),
            std::string::npos);
}

// The leaf joins version, target and the first 16 hex digits of the manifest's SHA-256 with
// hyphens, so a changed manifest gets another directory even at the same version.
TEST(TransactionLeaf, NamesVersionTargetAndManifestDigest) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de...
  EXPECT_EQ(*transaction_leaf(std::string("1.2.3"), "aarch64-apple-darwin", "abc"),
            "1.2.3-aarch64-apple-darwin-ba7816bf8f01cfea");
  // A missing version is written as "unknown" and is not an error.
  EXPECT_EQ(*transaction_leaf(std::nullopt, "x86_64-apple-darwin", "abc"),
            "unknown-x86_64-apple-darwin-ba7816bf8f01cfea");
  // The slashes in this version would make the joined name climb out of the per-user root, so the
  // finished name is checked as a whole.
  EXPECT_EQ(message_of(transaction_leaf(std::string("../../etc"), "aarch64-apple-darwin", "abc")),
            "installer transaction invariant failed: transaction leaf "
            "../../etc-aarch64-apple-darwin-ba7816bf8f01cfea is not a single path component");
}

// ---------------------------------------------------------------------------------------------

TEST_F(TransactionRootTest, TransactionDirectoryIsCreatedPrivateAndResumed) {
  open_roots();
  const std::string path = user_root_ + "/1.2.3-aarch64-apple-darwin-0123456789abcdef";
  auto dir = open_transaction_directory(path);
  ASSERT_TRUE(dir) << dir.error().message();
  struct stat st = lstat_of(path);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(dir->path, path);
  EXPECT_EQ(dir->uid, ::geteuid());
  struct stat opened {};
  // Matching inode numbers show that the returned descriptor refers to the directory now at the
  // path.
  ASSERT_EQ(::fstat(dir->fd.get(), &opened), 0);
  EXPECT_EQ(opened.st_ino, st.st_ino);

  // Both calls accept the directory made above: the recovery variant, which needs it to exist, and
  // the ordinary one, which resumes it.
  auto again = open_existing_transaction_directory(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(open_transaction_directory(path));
}

struct DirCase {
  const char* name;
  void (*arrange)(const std::string& path);
  bool existing_only;  // open_existing_transaction_directory instead
  const char* expected;  // {path} substituted
  friend void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }
};

// A link at the transaction path to a directory that would pass every check.
void plant_symlink(const std::string& p) {
  mkdir_exact(p + ".target", 0700);
  ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0);
}

class TransactionDirTest : public TransactionRootTest, public ::testing::WithParamInterface<DirCase> {};

// Unlike the root cases, the roots here are valid, so the refusal can come only from what was
// planted at the leaf.
TEST_P(TransactionDirTest, RefusesWhatIsNotOurs) {
  open_roots();
  const DirCase& c = GetParam();
  const std::string path = user_root_ + "/leaf";
  c.arrange(path);
  auto r = c.existing_only ? open_existing_transaction_directory(path) : open_transaction_directory(path);
  std::string expected = c.expected;
  replace_all(expected, "{path}", path);
  EXPECT_EQ(message_of(r), expected);
}

// The first four rows use the call that creates or resumes, the last three the recovery call.
// RecoveryMissing plants nothing and expects an I/O error, because recovery must not create the
// directory it was asked to find.
INSTANTIATE_TEST_SUITE_P(
    TransactionRoot, TransactionDirTest,
    ::testing::Values(
        DirCase{"SymlinkPlanted",
                plant_symlink,
                false,
                "installer transaction invariant failed: refusing non-directory or symlink "
                "transaction path {path}"},
        DirCase{"FilePlanted", [](const std::string& p) { write_file(p, "", 0600); }, false,
                "installer transaction invariant failed: refusing non-directory or symlink "
                "transaction path {path}"},
        DirCase{"WideMode", [](const std::string& p) { mkdir_exact(p, 0755); }, false,
                "installer transaction invariant failed: private transaction directory {path} is "
                "not owned by the executor with mode 0700"},
        DirCase{"OtherOwner", [](const std::string& p) { mkdir_exact(p, 0700, 4242); }, false,
                "installer transaction invariant failed: private transaction directory {path} is "
                "not owned by the executor with mode 0700"},
        DirCase{"RecoveryMissing", [](const std::string&) {}, true,
                "i/o error at {path}: No such file or directory (os error 2)"},
        DirCase{"RecoverySymlink",
                plant_symlink,
                true,
                "installer transaction invariant failed: recovery transaction root {path} is not "
                "an existing real directory"},
        DirCase{"RecoveryWideMode", [](const std::string& p) { mkdir_exact(p, 0750); }, true,
                "installer transaction invariant failed: recovery transaction root {path} is not "
                "owned by the executor with mode 0700"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TransactionRootTest, TransactionLockIsExclusiveAndItsFileStays) {
  open_roots();
  auto dir = open_transaction_directory(user_root_ + "/txn");
  ASSERT_TRUE(dir);
  auto first = acquire_transaction_lock(*dir);
  ASSERT_TRUE(first) << first.error().message();
  const std::string lock = user_root_ + "/txn/transaction.lock";
  EXPECT_EQ(first->path, lock);
  EXPECT_EQ(lstat_of(lock).st_mode & 07777, 0600u);
  // flock belongs to the open file description: a second open in this process conflicts too.
  EXPECT_EQ(message_of(acquire_transaction_lock(*dir)),
            "installer transaction invariant failed: another installer transaction owns " + lock +
                ": Resource temporarily unavailable (os error 11)");
  // Closing the descriptor drops the lock, so the next acquire succeeds. The file remains, unlike
  // the coordinator's, which is deleted on release.
  first->fd.reset();
  EXPECT_TRUE(acquire_transaction_lock(*dir));
  EXPECT_TRUE(exists(lock));
}

TEST_F(TransactionRootTest, LockIsNeverCreatedForAnotherOwner) {
  open_roots();
  auto dir = open_transaction_directory(user_root_ + "/txn");
  ASSERT_TRUE(dir);
  // Describes the same real directory with a false owner, 4242, while the one on disk is
  // unchanged. The descriptor is duplicated because each UniqueFd closes its own, and sharing one
  // would close it twice.
  os::fs::PrivateDir foreign{dir->path, os::sys::UniqueFd(::dup(dir->fd.get())), 4242, 4242};
  EXPECT_EQ(message_of(acquire_transaction_lock(foreign)),
            "installer transaction invariant failed: cannot create private lock " + dir->path +
                "/transaction.lock as a different owner");
  // The owner is compared before the file is created, so a refusal leaves no lock file behind.
  EXPECT_FALSE(exists(dir->path + "/transaction.lock"));
}

TEST_F(TransactionRootTest, PrivateSubdirectoriesAreExactAndDurable) {
  open_roots();
  auto dir = open_transaction_directory(user_root_ + "/txn");
  ASSERT_TRUE(dir);
  auto staging = open_private_subdir(*dir, "staging");
  ASSERT_TRUE(staging) << staging.error().message();
  EXPECT_EQ(staging->path, dir->path + "/staging");
  EXPECT_EQ(lstat_of(staging->path).st_mode & 07777, 0700u);
  // Opening an exact subdirectory a second time succeeds, so a resumed run can reuse it.
  EXPECT_TRUE(open_private_subdir(*dir, "staging"));

  mkdir_exact(dir->path + "/backup", 0755);
  EXPECT_EQ(message_of(open_private_subdir(*dir, "backup")),
            "installer transaction invariant failed: transaction directory " + dir->path +
                "/backup is not an exact 0:0 mode 0700 directory");
  // The link points to the valid "staging" directory, so only its being a link can cause the
  // refusal. That surfaces as an I/O error, where the wrong mode above gives an invariant error.
  ASSERT_EQ(::symlink("staging", (dir->path + "/evil").c_str()), 0);
  EXPECT_EQ(open_private_subdir(*dir, "evil").error().kind(), errors::ErrorKind::Io);
}

}  // namespace
}  // namespace halcyra::transaction
