// A fence is trusted only by identity: a folder or lock file that an attacker could have planted,
// linked or swapped is refused with its documented message and left exactly as found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "fence_support.hpp"

namespace halcyra::contract {
namespace {

using halcyra::testing::read_file;
using halcyra::testing::TempDir;
using halcyra::testing::write_file;
using testing::os_error_text;
using testing::RootedHost;
using testing::slot_bytes;
using testing::stat_of;
using testing::step_message;

using testing::kGroup;
using testing::kUser;
// The table rows share these two refusals: this one concerns the lock file itself, the next one
// the folder that holds it.
const std::string kNotPrivate = "install/uninstall exclusion fence is not a private single-link owner file";
const std::string kBadParent = "install/uninstall exclusion parent has the wrong identity or mode";

// A root-owned 0755 folder holding the user's settled lock file at generation 3.
struct FenceTree {
  // Members initialise in declaration order and each path is built from the one before, so dir,
  // parent, file and request must keep this order.
  TempDir dir;
  std::string parent = dir / "fence";
  std::string file = parent + "/4242.generation.fence";
  // Describes the tree exactly as the constructor builds it under root, so a table row needs to
  // break just one thing to cause its refusal.
  FenceRequest request{.parent = parent,
                       .leaf = "4242.generation.fence",
                       .expected_parent_uid = 0,
                       .expected_parent_gid = 0,
                       .expected_parent_mode = 0755,
                       .create_and_seal_parent = false,
                       .create_leaf = true,
                       .target_uid = kUser,
                       .target_gid = kGroup};

  // mkdir's mode is reduced by the umask, so chmod sets 0755 exactly. The chown takes effect only
  // under root; tests that run without it set the expected ids to their own.
  FenceTree() {
    ::mkdir(parent.c_str(), 0755);
    ::chmod(parent.c_str(), 0755);
    // Two equal slots are the settled state. Generation 3 rather than 0 lets a test tell an
    // advance, to 4, from a fresh start, at 1.
    write_file(file, slot_bytes(3) + slot_bytes(3), 0600);
    (void)::chown(file.c_str(), kUser, kGroup);
  }
};

// setup is a plain function pointer, so the lambdas in the table cannot capture and reach
// everything through the tree they are given. error is the bare detail, which step_message wraps
// before the comparison.
struct IdentityCase {
  const char* name;
  void (*setup)(FenceTree&);
  std::string error;
};

// The instantiated suite is named Refusals/FenceIdentity, so the plain tests below can use the
// name FenceIdentity without this fixture.
class FenceIdentity : public ::testing::TestWithParam<IdentityCase> {};

// Needs root because the tree must belong to uid 0 and the rows hand files to other accounts. The
// snapshot is taken after setup and before the acquisition, so it records the broken state that
// must survive.
TEST_P(FenceIdentity, RefusesAndLeavesEverythingAsFound) {
  HALCYRA_REQUIRE_ROOT();
  FenceTree t;
  GetParam().setup(t);
  const auto file_before = stat_of(t.file);
  // Only a regular file is read: opening a FIFO that has no writer could block the test, and a
  // directory has no bytes to compare.
  const std::string before = file_before.regular ? read_file(t.file) : "";

  auto fence = acquire_exclusion_fence(t.request);
  // The result has two layers: an error, or success that may hold no fence. Only an error passes
  // here, and the message tells the other two outcomes apart.
  ASSERT_FALSE(fence) << "acquired " << (*fence ? (*fence)->path : "nothing");
  EXPECT_EQ(fence.error().message(), step_message(GetParam().error));
  const auto file_after = stat_of(t.file);
  EXPECT_EQ(file_after.exists, file_before.exists);
  EXPECT_EQ(file_after.regular, file_before.regular);
  EXPECT_EQ(file_after.uid, file_before.uid);
  EXPECT_EQ(file_after.gid, file_before.gid);
  EXPECT_EQ(file_after.mode, file_before.mode);
  if (file_before.regular) {
    EXPECT_EQ(read_file(t.file), before);
  }
}

// The leaf rows change only the request; the others change the tree on disk or the mode expected
// of it. The NUL row passes length 6 (four digits, the NUL and x) because a plain C string would
// end at 4242. Symlink and directory leaves must fail in the open itself, hence the system error
// texts, while a FIFO gets the identity refusal.
INSTANTIATE_TEST_SUITE_P(
    Refusals, FenceIdentity,
    ::testing::Values(
        IdentityCase{"EmptyLeaf", [](FenceTree& tree) { tree.request.leaf = ""; },
                     "install/uninstall exclusion leaf is not a single path component"},
        IdentityCase{"SlashInLeaf", [](FenceTree& tree) { tree.request.leaf = "../4242.generation.fence"; },
                     "install/uninstall exclusion leaf is not a single path component"},
        IdentityCase{"NulInLeaf", [](FenceTree& tree) { tree.request.leaf = std::string("4242\0x", 6); },
                     "install/uninstall exclusion leaf is not a single path component"},
        IdentityCase{"SymlinkedFolder",
                     [](FenceTree& tree) {
                       ::rename(tree.parent.c_str(), (tree.dir / "real").c_str());
                       ::symlink((tree.dir / "real").c_str(), tree.parent.c_str());
                     },
                     kBadParent},
        IdentityCase{"FolderGroupWritable", [](FenceTree& tree) { ::chmod(tree.parent.c_str(), 0775); }, kBadParent},
        IdentityCase{"FolderOfTheUser", [](FenceTree& tree) { (void)::chown(tree.parent.c_str(), kUser, 0); },
                     kBadParent},
        IdentityCase{"FolderIsAFile",
                     [](FenceTree& tree) {
                       ::unlink(tree.file.c_str());
                       ::rmdir(tree.parent.c_str());
                       // rmdir needs an empty folder, so the lock file goes first. The replacement
                       // is asked for with the folder's own mode, 0755, which leaves its type as
                       // the point of the row.
                       write_file(tree.parent, "", 0755);
                     },
                     kBadParent},
        IdentityCase{"StickyFolderExpectedButPlain",
                     [](FenceTree& tree) {
                       ::chmod(tree.parent.c_str(), 0777);
                       // 0777 on disk against 01777 expected differs in the sticky bit alone, so a
                       // check that compared just the nine permission bits would wrongly accept
                       // it.
                       tree.request.expected_parent_mode = 01777;
                     },
                     kBadParent},
        IdentityCase{"TwoLinks", [](FenceTree& tree) { ::link(tree.file.c_str(), (tree.dir / "second").c_str()); },
                     kNotPrivate},
        IdentityCase{"Mode0644", [](FenceTree& tree) { ::chmod(tree.file.c_str(), 0644); }, kNotPrivate},
        IdentityCase{"ForeignOwner", [](FenceTree& tree) { (void)::chown(tree.file.c_str(), 4999, kGroup); },
                     kNotPrivate},
        IdentityCase{"ForeignGroup", [](FenceTree& tree) { (void)::chown(tree.file.c_str(), kUser, 4999); },
                     kNotPrivate},
        // Root may take over only the empty file a root run has just created, not one with content.
        IdentityCase{"RootOwnedWithContent", [](FenceTree& tree) { (void)::chown(tree.file.c_str(), 0, 0); },
                     kNotPrivate},
        IdentityCase{"LeafIsFifo",
                     [](FenceTree& tree) {
                       ::unlink(tree.file.c_str());
                       ::mkfifo(tree.file.c_str(), 0600);
                       (void)::chown(tree.file.c_str(), kUser, kGroup);
                     },
                     kNotPrivate},
        IdentityCase{"LeafIsSymlink",
                     [](FenceTree& tree) {
                       ::rename(tree.file.c_str(), (tree.dir / "elsewhere").c_str());
                       ::symlink((tree.dir / "elsewhere").c_str(), tree.file.c_str());
                     },
                     "secure-open exclusion fence: " + os_error_text(ELOOP)},
        IdentityCase{"LeafIsDirectory",
                     [](FenceTree& tree) {
                       ::unlink(tree.file.c_str());
                       ::mkdir(tree.file.c_str(), 0700);
                     },
                     "secure-open exclusion fence: " + os_error_text(EISDIR)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FenceIdentity, MissingFolderOrFileIsAbsentWithoutCreation) {
  FenceTree t;
  // Expecting the runner's own ids lets this test work without root.
  t.request.expected_parent_uid = ::geteuid();
  t.request.expected_parent_gid = ::getegid();
  // With creation off, a missing lock file is a normal answer, success without a fence, and not an
  // error.
  t.request.create_leaf = false;
  ::unlink(t.file.c_str());
  auto no_file = acquire_exclusion_fence(t.request);
  ASSERT_TRUE(no_file) << no_file.error().message();
  // The outer result succeeded; this looks at the inner optional, which must be empty.
  EXPECT_FALSE(*no_file);
  EXPECT_FALSE(stat_of(t.file).exists);

  // Only the folder changes, so this covers the same answer one level higher, and neither the
  // folder nor a leaf may appear.
  t.request.parent = t.dir / "missing";
  auto no_folder = acquire_exclusion_fence(t.request);
  ASSERT_TRUE(no_folder) << no_folder.error().message();
  EXPECT_FALSE(*no_folder);
  EXPECT_FALSE(stat_of(t.request.parent).exists);
}

// The lock belongs to the open file, so a second acquisition from anywhere, even this process, fails
// at once and leaves the generation where the holder put it.
TEST(FenceIdentity, HeldFenceRefusesASecondAcquisition) {
  FenceTree t;
  // This time the file exists, so its expected owner must match the runner as well. Under root the
  // constructor gave the file to kUser, and the chown below takes it back.
  t.request.expected_parent_uid = t.request.target_uid = ::geteuid();
  t.request.expected_parent_gid = t.request.target_gid = ::getegid();
  ::chmod(t.parent.c_str(), 0755);
  (void)::chown(t.file.c_str(), ::geteuid(), ::getegid());
  auto first = acquire_exclusion_fence(t.request);
  ASSERT_TRUE(first && *first);
  // The tree starts at 3 and acquiring advances it by one.
  EXPECT_EQ((*first)->generation, 4u);
  auto second = acquire_exclusion_fence(t.request);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), step_message("install/uninstall mutation is already active: " + os_error_text(EWOULDBLOCK)));
  // Both slots still read 4: the refused attempt wrote nothing, not even a first slot.
  EXPECT_EQ(read_file(t.file), slot_bytes(4) + slot_bytes(4));
  // The two dereferences go through the result and the optional to the fence, which is moved into
  // the release. The third acquisition then gets 5; a 6 would mean that the refused one had also
  // counted.
  release_install_uninstall_exclusion(std::move(**first));
  auto third = acquire_exclusion_fence(t.request);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->generation, 5u);
}

// host is a member and so is built before SetUp makes its check, which means that RootedHost's
// constructor runs without root too.
class RootRun : public ::testing::Test {
 protected:
  void SetUp() override { HALCYRA_REQUIRE_ROOT(); }
  RootedHost host;
};

TEST_F(RootRun, FirstRunCreatesSealsAndHandsOverThenAdvances) {
  auto first = acquire_install_uninstall_exclusion(host.layout, kUser, kGroup);
  ASSERT_TRUE(first) << first.error().message();
  // Nothing existed before this run, so the count starts at 1.
  EXPECT_EQ(first->generation, 1u);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->path, host.shared_file(kUser));
  // The folder stays with root at 0755, so the account cannot remove or replace the entry inside
  // it. The file goes to the account at 0600, which lets its own user-mode runs open the same
  // fence later.
  auto folder = stat_of(host.shared_dir());
  EXPECT_EQ(folder.mode, 0755);
  EXPECT_EQ(folder.uid, 0u);
  EXPECT_EQ(folder.gid, 0u);
  auto file = stat_of(host.shared_file(kUser));
  EXPECT_EQ(file.mode, 0600);
  EXPECT_EQ(file.uid, kUser);
  EXPECT_EQ(file.gid, kGroup);
  EXPECT_EQ(read_file(host.shared_file(kUser)), slot_bytes(1) + slot_bytes(1));
  // A root run takes the shared fence and must not create the account's own lock file.
  EXPECT_FALSE(stat_of(host.account_file(kUser)).exists);
  release_install_uninstall_exclusion(std::move(*first));

  auto second = acquire_install_uninstall_exclusion(host.layout, kUser, kGroup);
  ASSERT_TRUE(second) << second.error().message();
  // Release gives up the lock but leaves the file, so the next run finds it, counts on from 1 to 2
  // and reports that it created nothing.
  EXPECT_EQ(second->generation, 2u);
  EXPECT_FALSE(second->created);
}

TEST_F(RootRun, FolderLeftUnsealedByACrashedRunIsSealed) {
  // 0700 stands for a folder that was made but not yet sealed. Root finishes such a folder,
  // whereas a root-owned 0777 one is refused in the table further down.
  ASSERT_EQ(::mkdir(host.shared_dir().c_str(), 0700), 0);
  // A root run that died right after creating the file, before handing it over.
  write_file(host.shared_file(kUser), "", 0600);
  auto fence = acquire_install_uninstall_exclusion(host.layout, kUser, kGroup);
  ASSERT_TRUE(fence) << fence.error().message();
  // An empty file counts as no generation yet, so the first advance gives 1. created stays false
  // because the file was already there, even though this run hands it over.
  EXPECT_EQ(fence->generation, 1u);
  EXPECT_FALSE(fence->created);
  EXPECT_EQ(stat_of(host.shared_dir()).mode, 0755);
  EXPECT_EQ(stat_of(host.shared_file(kUser)).uid, kUser);
}

// Another account takes the console user's lock name in the shared sticky folder first; the user's
// own runs cannot remove it, root's run moves it aside (kept, never followed) and says so. The
// console user's own entry stays where it is.
TEST_F(RootRun, AnotherAccountsEntryAtTheAccountLockNameIsMovedAside) {
  // The expected names and messages below spell out 4999, so the two must change together.
  constexpr std::uint32_t kSquatter = 4999;
  const std::string name = host.account_file(kUser);
  // Splits at the last slash: a/b/c gives the leaf c and the folder a/b, the pieces from which the
  // expected message is put together.
  const std::string leaf = name.substr(name.rfind('/') + 1);
  const std::string folder = name.substr(0, name.rfind('/'));
  struct Entry {
    const char* what;
    std::function<void()> make;
  };
  // These makers capture name and host, which a plain function pointer could not do, hence
  // std::function in Entry.
  const Entry entries[] = {
      {"file", [&] { write_file(name, "x", 0600); }},
      {"fifo", [&] { ::mkfifo(name.c_str(), 0600); }},
      {"symlink", [&] { ::symlink((host.dir / "elsewhere").c_str(), name.c_str()); }},
      {"directory", [&] { ::mkdir(name.c_str(), 0700); }},
  };
  for (const Entry& e : entries) {
    e.make();
    struct stat planted {};
    // Recorded before the run because the inode number becomes part of the new name. lstat and
    // lchown act on the link itself; the symlink's target does not exist, so calls that follow it
    // would fail.
    ASSERT_EQ(::lstat(name.c_str(), &planted), 0) << e.what;
    ASSERT_EQ(::lchown(name.c_str(), kSquatter, 0), 0) << e.what;
    std::string said;
    auto fence = acquire_install_uninstall_exclusion(host.layout, kUser, kGroup,
                                                     [&](std::string_view line) { said += line; });
    ASSERT_TRUE(fence) << e.what << ": " << fence.error().message();
    // Released at once, since a fence still held would make the next round's acquisition fail.
    release_install_uninstall_exclusion(std::move(*fence));
    // Only the start of the new name is checked; what follows the last dash is left open. That
    // dash also stops inode 12 from matching an entry for inode 123.
    const std::string aside_prefix = leaf + ".foreign-uid4999-ino" + std::to_string(planted.st_ino) + "-";
    EXPECT_NE(said.find("moved aside " + name + ", which belongs to uid 4999 (inode " + std::to_string(planted.st_ino) +
                        "), to " + folder + "/" + aside_prefix),
              std::string::npos)
        << e.what << ": " << said;
    EXPECT_FALSE(stat_of(name).exists) << e.what;
    // Entries kept from earlier rounds are still in the folder, but they hold on to their inodes,
    // so the prefix finds this round's entry alone. An equal inode and type show that the entry
    // was renamed, not copied or made anew.
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (!entry.path().filename().string().starts_with(aside_prefix)) continue;
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, planted.st_ino) << e.what;
      EXPECT_EQ(st.st_mode & S_IFMT, planted.st_mode & S_IFMT) << e.what;
      ++kept;
    }
    EXPECT_EQ(kept, 1) << e.what;
  }
  // The console user's own entry is theirs to keep.
  write_file(name, "", 0600);
  // Now the owner is the console user. The entry is empty and nobody locks it, so it does not
  // count as a held lock and root acquires without a word.
  ASSERT_EQ(::chown(name.c_str(), kUser, 0), 0);
  std::string said;
  auto fence = acquire_install_uninstall_exclusion(host.layout, kUser, kGroup, [&](std::string_view line) { said += line; });
  ASSERT_TRUE(fence) << fence.error().message();
  EXPECT_EQ(said, "");
  EXPECT_TRUE(stat_of(name).exists);
}

// Like IdentityCase, but setup gets a const host: it arranges files on disk and cannot alter the
// layout that the run is given.
struct RootRefusal {
  const char* name;
  void (*setup)(const RootedHost&);
  const char* detail;
};

class RootRunRefusals : public ::testing::TestWithParam<RootRefusal> {};

TEST_P(RootRunRefusals, ReportTheStepAndRepairNothing) {
  HALCYRA_REQUIRE_ROOT();
  // Built after the root check, unlike the fixture member of RootRun, and before setup so that the
  // row can ask it for paths.
  RootedHost host;
  GetParam().setup(host);
  const auto folder_before = stat_of(host.shared_dir());
  const auto file_before = stat_of(host.shared_file(kUser));
  // Existence is enough of a test here because the rows create either no lock file or a regular
  // one.
  const std::string bytes_before = file_before.exists ? read_file(host.shared_file(kUser)) : "";

  auto fence = acquire_install_uninstall_exclusion(host.layout, kUser, kGroup);
  ASSERT_FALSE(fence);
  // Callers can tell failures apart by kind and step, so both are checked besides the text.
  EXPECT_EQ(fence.error().kind(), errors::ErrorKind::HostStep);
  EXPECT_EQ(fence.error().step(), "install_uninstall_exclusion");
  EXPECT_EQ(fence.error().message(), step_message(GetParam().detail));
  // A repair would show here: the 0777 folder must not come out as 0755.
  EXPECT_EQ(stat_of(host.shared_dir()).mode, folder_before.mode);
  EXPECT_EQ(stat_of(host.shared_file(kUser)).exists, file_before.exists);
  if (file_before.exists) {
    EXPECT_EQ(read_file(host.shared_file(kUser)), bytes_before);
  }
}

// Each row leaves one thing wrong. The decoy behind the symlink is an ordinary 0755 folder, so the
// link is the fault. The world-writable row needs chmod because mkdir with 0777 under a umask of
// 022 would give 0755.
INSTANTIATE_TEST_SUITE_P(
    Hostile, RootRunRefusals,
    ::testing::Values(
        RootRefusal{"SymlinkedFolder",
                    [](const RootedHost& h) {
                      ::mkdir((h.dir / "decoy").c_str(), 0755);
                      ::symlink((h.dir / "decoy").c_str(), h.shared_dir().c_str());
                    },
                    "install/uninstall exclusion parent has the wrong identity or mode"},
        // A folder another account planted is moved aside instead (tests/txroot/squatted_names_test.cpp);
        // a root-owned one of the wrong shape is still refused.
        RootRefusal{"FolderWorldWritable",
                    [](const RootedHost& h) {
                      ::mkdir(h.shared_dir().c_str(), 0755);
                      ::chmod(h.shared_dir().c_str(), 0777);
                    },
                    "install/uninstall exclusion parent has the wrong identity or mode"},
        RootRefusal{"DamagedFence",
                    [](const RootedHost& h) {
                      ::mkdir(h.shared_dir().c_str(), 0755);
                      // 48 bytes is the size of a full two-slot file, and owner and mode are
                      // right, so the refusal has to come from the contents.
                      write_file(h.shared_file(kUser), std::string(48, 'x'), 0600);
                      (void)::chown(h.shared_file(kUser).c_str(), kUser, kGroup);
                    },
                    "both durable exclusion generation slots are invalid"},
        RootRefusal{"FenceReadableByOthers",
                    [](const RootedHost& h) {
                      ::mkdir(h.shared_dir().c_str(), 0755);
                      // Both slots are valid and equal at generation 2, which leaves mode 0644 as
                      // the reason for the refusal.
                      write_file(h.shared_file(kUser), slot_bytes(2) + slot_bytes(2), 0644);
                      (void)::chown(h.shared_file(kUser).c_str(), kUser, kGroup);
                    },
                    "install/uninstall exclusion fence is not a private single-link owner file"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct ProbeCase {
  const char* name;
  std::string bytes;  // empty with `owner` 0: no file
  // Also serves as the switch for creating the file at all: 0 means that no file is written.
  std::uint32_t owner;
  bool lock_it;
  bool held;
};

class AccountProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(AccountProbe, CountsOnlyASettledHeldLock) {
  HALCYRA_REQUIRE_ROOT();
  RootedHost host;
  auto guard = host.account_guard(kUser);
  const ProbeCase& c = GetParam();
  os::sys::UniqueFd holder;
  if (c.owner != 0) {
    write_file(host.account_file(kUser), c.bytes, 0600);
    (void)::chown(host.account_file(kUser).c_str(), c.owner, 0);
    // Read-only is enough, as flock does not ask for write access. The lock belongs to this open
    // file, so a probe that opens the path separately meets it even within one process.
    holder.reset(::open(host.account_file(kUser).c_str(), O_RDONLY | O_CLOEXEC));
    if (c.lock_it) {
      ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    }
  }
  auto probe = probe_account_lock(guard, kUser);
  // The rows that are not held must still succeed: an absent or half-written lock file is an
  // answer, not an error.
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(*probe == AccountLockState::Held, c.held);
  // The probe never leaves a lock behind.
  if (holder && !c.lock_it) {
    // An exclusive request conflicts with a shared lock as well, so either kind left by the probe
    // would make this fail.
    EXPECT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  }
}

// Held takes three things together: the file belongs to the account, someone has it locked, and
// its two slots agree. Slots 5 and 4 are an advance caught between its two writes, so that row
// fails on the last point, as does the empty file; the row with uid 4999 fails on the first.
INSTANTIATE_TEST_SUITE_P(
    Files, AccountProbe,
    ::testing::Values(ProbeCase{"Absent", "", 0, false, false},
                      ProbeCase{"SettledAndHeld", slot_bytes(4) + slot_bytes(4), kUser, true, true},
                      ProbeCase{"SettledAndFree", slot_bytes(4) + slot_bytes(4), kUser, false, false},
                      ProbeCase{"HeldMidAcquisition", slot_bytes(5) + slot_bytes(4), kUser, true, false},
                      ProbeCase{"HeldWhileEmpty", "", kUser, true, false},
                      ProbeCase{"HeldByAnotherAccountsFile", slot_bytes(4) + slot_bytes(4), 4999, true, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AccountProbeFolder, RefusesAFolderThatIsNotRootsStickyOne) {
  HALCYRA_REQUIRE_ROOT();
  RootedHost host;
  // Made while the folder is still in order, so the refusals below show that the folder is judged
  // when the probe runs, not when the guard is made.
  auto guard = host.account_guard(kUser);
  ::chmod(host.layout.private_var_tmp.c_str(), 0777);
  // Without the sticky bit, an account that can write to the folder could remove or rename another
  // account's lock file.
  auto probe = probe_account_lock(guard, kUser);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), step_message("account lock folder has the wrong identity or mode"));

  ::chmod(host.layout.private_var_tmp.c_str(), 01777);
  (void)::chown(host.layout.private_var_tmp.c_str(), kUser, 0);
  // The mode is right again at 01777, so this refusal rests on the folder's owner.
  probe = probe_account_lock(guard, kUser);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), step_message("account lock folder has the wrong identity or mode"));

  // Length 6 keeps the NUL and the x after it. The folder goes back to root in the next step, so
  // that the leaf is the one thing left to refuse.
  guard.leaf = std::string("lock\0x", 6);
  (void)::chown(host.layout.private_var_tmp.c_str(), 0, 0);
  probe = probe_account_lock(guard, kUser);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message(), step_message("account lock leaf contains NUL"));
}

TEST(AccountProbeFolder, SymlinkedLeafIsNotHeld) {
  HALCYRA_REQUIRE_ROOT();
  RootedHost host;
  auto guard = host.account_guard(kUser);
  // The target is settled at generation 1, belongs to the account and is locked below, so a probe
  // that followed the link would answer Held.
  write_file(host.dir / "target", slot_bytes(1) + slot_bytes(1), 0600);
  (void)::chown((host.dir / "target").c_str(), kUser, 0);
  os::sys::UniqueFd holder(::open((host.dir / "target").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  ::symlink((host.dir / "target").c_str(), host.account_file(kUser).c_str());
  (void)::lchown(host.account_file(kUser).c_str(), kUser, 0);
  // The link itself was also given to the account, so its owner cannot explain the answer. A
  // symlink counts as no lock and does not make the probe fail.
  auto probe = probe_account_lock(guard, kUser);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(*probe, AccountLockState::NotHeld);
}

}  // namespace
}  // namespace halcyra::contract
