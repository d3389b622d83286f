#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "base/sha256.hpp"
#include "fs_fixture.hpp"
#include "os/fs/managed_file.hpp"
#include "os/fs/managed_root.hpp"
#include "os/fs/temp_names.hpp"
#include "support/private_dir.hpp"

namespace halcyra::os::fs::testing {
namespace {

using halcyra::testing::read_file;

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Attacks by the owner of the home on the root-run primitives. Each case arranges the home, runs
// one operation and must get the exact refusal; the sentinel tree outside the home is compared in
// TearDown.

enum class Op { mkdir, write, remove, read, exists };

struct Attack {
  const char* name;
  std::function<void(HomeFixture&)> arrange;
  Op op;
  const char* target;    // relative to the home
  const char* expected;  // exact message; {home} stands for the home path
  friend void PrintTo(const Attack& a, std::ostream* os) { *os << a.name; }
};

class AttackTest : public HomeFixture, public ::testing::WithParamInterface<Attack> {};

TEST_P(AttackTest, IsRefusedAndNothingOutsideChanges) {
  const Attack& a = GetParam();
  a.arrange(*this);
  seal();
  ManagedRoot r = root();
  const std::string path = at(a.target);
  std::string got;
  switch (a.op) {
    case Op::mkdir: got = message_of(secure_mkdir(r, path)); break;
    case Op::write: got = message_of(secure_atomic_write(r, path, "payload", 0755)); break;
    case Op::remove: got = message_of(secure_remove(r, path)); break;
    case Op::read: got = message_of(secure_read(r, path, kMaxRecordBytes)); break;
    case Op::exists: {
      const Result<bool> there = secure_exists(r, path);
      got = there ? (*there ? "present" : "absent") : there.error().message();
      break;
    }
  }
  EXPECT_EQ(got, replace_all(a.expected, "{home}", home_));
}

void local_bin(HomeFixture& f) {
  f.make_dir(f.at(".local"), 0700);
  f.make_dir(f.at(".local/bin"), 0700);
}

// The managed file is a link to the sentinel outside the home.
void symlinked_leaf(HomeFixture& f) {
  local_bin(f);
  f.make_link(f.outside_ + "/dir/file", f.at(".local/bin/halcyra-agentd"));
}
void hard_linked_leaf(HomeFixture& f) {
  local_bin(f);
  ASSERT_EQ(::link((f.outside_ + "/dir/file").c_str(), f.at(".local/bin/halcyra-agentd").c_str()), 0);
}

const Attack kAttacks[] = {
    {"SymlinkAtFirstComponent",
     [](HomeFixture& f) {
       f.make_link(f.outside_ + "/dir", f.at(".local"));
     },
     Op::mkdir, ".local/bin",
     "macOS package executor failed during secure_walk: first unsafe path is ~/.local: owner "
     "4242:4343, mode 0777; reason: this path is a symlink; requested target ~/.local/bin"},
    {"SymlinkAtMiddleComponent",
     [](HomeFixture& f) {
       f.make_dir(f.at(".local"), 0700);
       f.make_link(f.outside_ + "/dir", f.at(".local/bin"));
     },
     Op::write, ".local/bin/halcyra-agentd",
     "macOS package executor failed during secure_walk: first unsafe path is ~/.local/bin: owner "
     "4242:4343, mode 0777; reason: this path is a symlink; requested target "
     "~/.local/bin/halcyra-agentd"},
    {"SymlinkAtCreatedLeafDirectory",
     [](HomeFixture& f) {
       f.make_link(f.outside_ + "/dir", f.at(".halcyra"));
     },
     Op::mkdir, ".halcyra",
     "macOS package executor failed during secure_mkdir: first unsafe path is ~/.halcyra: owner "
     "4242:4343, mode 0777; reason: this path is a symlink; requested target ~/.halcyra"},
    {"SymlinkAtLeafWrite",
     symlinked_leaf,
     Op::write, ".local/bin/halcyra-agentd",
     "macOS package executor failed during secure_atomic_write: "
     "{home}/.local/bin/halcyra-agentd is not a single-link regular file"},
    {"SymlinkAtLeafRemove",
     symlinked_leaf,
     Op::remove, ".local/bin/halcyra-agentd",
     "macOS package executor failed during secure_remove: "
     "{home}/.local/bin/halcyra-agentd is not a single-link regular file"},
    {"SymlinkAtLeafRead",
     symlinked_leaf,
     Op::read, ".local/bin/halcyra-agentd",
     "i/o error at {home}/.local/bin/halcyra-agentd: Too many levels of symbolic links (os error 40)"},
    {"HardLinkedTargetWrite",
     hard_linked_leaf,
     Op::write, ".local/bin/halcyra-agentd",
     "macOS package executor failed during secure_atomic_write: "
     "{home}/.local/bin/halcyra-agentd is not a single-link regular file"},
    {"HardLinkedTargetRemove",
     hard_linked_leaf,
     Op::remove, ".local/bin/halcyra-agentd",
     "macOS package executor failed during secure_remove: "
     "{home}/.local/bin/halcyra-agentd is not a single-link regular file"},
    {"HardLinkedTargetRead",
     [](HomeFixture& f) {
       local_bin(f);
       f.make_file(f.at(".local/bin/own"), "mine");
       ASSERT_EQ(::link(f.at(".local/bin/own").c_str(), f.at(".local/bin/halcyra-agentd").c_str()), 0);
     },
     Op::read, ".local/bin/halcyra-agentd",
     "macOS package executor failed during secure_file: {home}/.local/bin/halcyra-agentd is not an "
     "expected single-link 4242:4343 file"},
    {"FileOfAnotherOwnerRead",
     [](HomeFixture& f) {
       local_bin(f);
       f.make_file(f.at(".local/bin/halcyra-agentd"), "x", 0600, 0, 0);
     },
     Op::read, ".local/bin/halcyra-agentd",
     "macOS package executor failed during secure_file: {home}/.local/bin/halcyra-agentd is not an "
     "expected single-link 4242:4343 file"},
    {"GroupWritableSharedDirectory",
     [](HomeFixture& f) { f.make_dir(f.at("Library"), 0775); },
     Op::mkdir, "Library/Application Support/Halcyra",
     "macOS package executor failed during secure_walk: first unsafe path is ~/Library: owner "
     "4242:4343, mode 0775; reason: group write is allowed; requested target "
     "~/Library/Application Support/Halcyra"},
    {"OtherWritableSharedDirectory",
     [](HomeFixture& f) {
       f.make_dir(f.at("Library"), 0700);
       f.make_dir(f.at("Library/Application Support"), 0757);
     },
     Op::mkdir, "Library/Application Support/Halcyra",
     "macOS package executor failed during secure_walk: first unsafe path is ~/Library/Application "
     "Support: owner 4242:4343, mode 0757; reason: other write is allowed; requested target "
     "~/Library/Application Support/Halcyra"},
    {"WorldWritableSharedLeafDirectory",
     [](HomeFixture& f) { f.make_dir(f.at(".local"), 0777); },
     Op::mkdir, ".local",
     "macOS package executor failed during secure_validate: first unsafe path is ~/.local: owner "
     "4242:4343, mode 0777; reason: group and other write are allowed; requested target ~/.local"},
    {"DirectoryOfAnotherUid",
     [](HomeFixture& f) { f.make_dir(f.at(".local"), 0755, 0, kGroup); },
     Op::mkdir, ".local/bin",
     "macOS package executor failed during secure_walk: first unsafe path is ~/.local: owner "
     "0:4343, mode 0755; reason: expected owner 4242:4343; requested target ~/.local/bin"},
    {"DirectoryOfAnotherGroup",
     [](HomeFixture& f) {
       f.make_dir(f.at(".halcyra"), 0700);
       f.make_dir(f.at(".halcyra/x"), 0700, kUser, 0);
     },
     Op::write, ".halcyra/x/file",
     "macOS package executor failed during secure_walk: first unsafe path is ~/.halcyra/x: owner "
     "4242:0, mode 0700; reason: expected owner 4242:4343; requested target ~/.halcyra/x/file"},
    {"FileWhereDirectoryExpected",
     [](HomeFixture& f) { f.make_file(f.at(".local"), "not a dir"); },
     Op::write, ".local/bin/halcyra-agentd",
     "macOS package executor failed during secure_walk: first unsafe path is ~/.local: owner "
     "4242:4343, mode 0600; reason: this path is not a directory; requested target "
     "~/.local/bin/halcyra-agentd"},
    {"MissingParentIsNotCreatedByWrite",
     [](HomeFixture&) {},
     Op::write, ".local/bin/halcyra-agentd",
     "macOS package executor failed during secure_walk: requested target "
     "~/.local/bin/halcyra-agentd could not be checked at ~/.local: No such file or directory (os "
     "error 2)"},
    {"MissingParentHoldsNothingToRemove",
     [](HomeFixture&) {},
     Op::remove, ".local/bin/halcyra-agentd",
     "<success>"},
    {"SymlinkAtMiddleComponentRemove",
     [](HomeFixture& f) {
       f.make_dir(f.at(".local"), 0700);
       f.make_link(f.outside_ + "/dir", f.at(".local/bin"));
     },
     Op::remove, ".local/bin/halcyra-agentd",
     "macOS package executor failed during secure_walk: first unsafe path is ~/.local/bin: owner "
     "4242:4343, mode 0777; reason: this path is a symlink; requested target "
     "~/.local/bin/halcyra-agentd"},
    // A presence check answers for the home only: a link in a middle component, whose far end
    // holds a file of that name, is refused rather than reported present.
    {"SymlinkAtMiddleComponentExists",
     [](HomeFixture& f) {
       f.make_dir(f.at("Library"), 0700);
       f.make_dir(f.outside_ + "/agents", 0755, kUser);
       f.make_file(f.outside_ + "/agents/ai.halcyra.agentd.plist", "elsewhere");
       f.make_link(f.outside_ + "/agents", f.at("Library/LaunchAgents"));
     },
     Op::exists, "Library/LaunchAgents/ai.halcyra.agentd.plist",
     "macOS package executor failed during secure_walk: first unsafe path is ~/Library/LaunchAgents: owner "
     "4242:4343, mode 0777; reason: this path is a symlink; requested target "
     "~/Library/LaunchAgents/ai.halcyra.agentd.plist"},
    {"LeafLinkExistsWithoutBeingFollowed", symlinked_leaf, Op::exists, ".local/bin/halcyra-agentd", "present"},
    {"MissingParentExistsAsAbsent", [](HomeFixture&) {}, Op::exists, ".local/bin/halcyra-agentd", "absent"},
    {"DirectoryAsRemovedFile",
     [](HomeFixture& f) { local_bin(f); },
     Op::remove, ".local/bin",
     "macOS package executor failed during secure_remove: {home}/.local/bin is not a single-link "
     "regular file"},
};

INSTANTIATE_TEST_SUITE_P(ManagedHome, AttackTest, ::testing::ValuesIn(kAttacks),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------

using ManagedHomeTest = HomeFixture;

TEST_F(ManagedHomeTest, MissingParentChainIsCreatedPrivateWithTheUsersOwner) {
  ManagedRoot r = root();
  ASSERT_TRUE(secure_mkdir(r, at(".local/bin"))) << message_of(secure_mkdir(r, at(".local/bin")));
  for (const char* rel : {".local", ".local/bin"}) {
    struct stat st = lstat_of(at(rel));
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << rel;
    EXPECT_EQ(st.st_uid, kUser) << rel;
    EXPECT_EQ(st.st_gid, kGroup) << rel;
  }
  // Idempotent, and an existing shared directory keeps its mode.
  ASSERT_EQ(::chmod(at(".local").c_str(), 0755), 0);
  EXPECT_TRUE(secure_mkdir(r, at(".local/bin")));
  EXPECT_EQ(lstat_of(at(".local")).st_mode & 07777, 0755u);
}

TEST_F(ManagedHomeTest, ProductDirectoriesAreTightenedSharedOnesAreLeftAlone) {
  make_dir(at(".halcyra"), 0755);
  make_dir(at("Library"), 0700);
  make_dir(at("Library/Application Support"), 0755);
  make_dir(at("Library/Application Support/Halcyra"), 0750);
  ManagedRoot r = root();
  EXPECT_EQ(message_of(secure_mkdir(r, at(".halcyra/state"))), "<success>");
  EXPECT_EQ(message_of(secure_mkdir(r, at("Library/Application Support/Halcyra/Halcyra"))),
            "<success>");
  EXPECT_EQ(lstat_of(at(".halcyra")).st_mode & 07777, 0700u);
  EXPECT_EQ(lstat_of(at("Library")).st_mode & 07777, 0700u);
  EXPECT_EQ(lstat_of(at("Library/Application Support")).st_mode & 07777, 0755u);
  EXPECT_EQ(lstat_of(at("Library/Application Support/Halcyra")).st_mode & 07777, 0700u);
  // The product directory as the requested leaf is tightened too.
  ASSERT_EQ(::chmod(at(".halcyra").c_str(), 0711), 0);
  EXPECT_EQ(message_of(secure_mkdir(r, at(".halcyra"))), "<success>");
  EXPECT_EQ(lstat_of(at(".halcyra")).st_mode & 07777, 0700u);
}

TEST_F(ManagedHomeTest, AtomicWriteCreatesAndReplacesWithoutLeftovers) {
  make_dir(at(".local"), 0700);
  make_dir(at(".local/bin"), 0700);
  ManagedRoot r = root();
  const std::string path = at(".local/bin/halcyra-agentd");
  ASSERT_EQ(message_of(secure_atomic_write(r, path, "first", 0755)), "<success>");
  struct stat first = lstat_of(path);
  EXPECT_EQ(read_file(path), "first");
  EXPECT_EQ(first.st_mode & 07777, 0755u);
  EXPECT_EQ(first.st_uid, kUser);
  EXPECT_EQ(first.st_gid, kGroup);

  ASSERT_EQ(message_of(secure_atomic_write(r, path, "second", 0700)), "<success>");
  struct stat second = lstat_of(path);
  EXPECT_EQ(read_file(path), "second");
  EXPECT_EQ(second.st_mode & 07777, 0700u);
  EXPECT_NE(second.st_ino, first.st_ino);
  EXPECT_EQ(names_in(at(".local/bin")), std::set<std::string>{"halcyra-agentd"});

  EXPECT_EQ(*secure_read(r, path, kMaxRecordBytes), "second");
  EXPECT_EQ(*secure_mode(r, path), 0700u);
}

// A file that must be put back, or be gone, whatever the user left at its name: their FIFO (never
// opened, so nothing blocks), link (never followed, the sentinel outside stays), second name of a file
// or folder is moved aside under a name recording its owner and inode, and the file is written, or
// the name left empty.
TEST_F(ManagedHomeTest, ReclaimWriteAndRemoveMoveTheUsersObjectAside) {
  make_dir(at(".local"), 0700);
  make_dir(at(".local/bin"), 0700);
  const std::string path = at(".local/bin/halcyra-agentd");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0755), 0); ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0); }},
      {"symlink out of the home", [&] { make_link(outside_ + "/dir/file", path); }},
      {"hard link", [&] { make_file(path, "mine", 0755); ASSERT_EQ(::link(path.c_str(), at(".local/bin/second").c_str()), 0); }},
      {"folder", [&] { make_dir(path, 0700); }},
  };
  const std::string source_path = tmp_ / "source";
  halcyra::testing::write_file(source_path, "restored", 0600);
  for (const bool removing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (removing ? ", removed" : ", written"));
      std::filesystem::remove(path);  // the file the case before wrote
      c.plant();
      const struct stat planted = lstat_of(path);
      ManagedRoot r = root();
      const int source = ::open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(source, 0);
      auto moved = removing ? secure_reclaim_remove(r, path)
                            : secure_reclaim_write(r, path, SourceFile{source, source_path}, 0755);
      ::close(source);
      ASSERT_TRUE(moved) << moved.error().message();
      ASSERT_TRUE(moved->has_value());
      EXPECT_EQ((*moved)->uid, kUser);
      EXPECT_EQ((*moved)->ino, planted.st_ino);
      EXPECT_TRUE((*moved)->to.starts_with(path + ".foreign-uid4242-ino" + std::to_string(planted.st_ino) + "-"))
          << (*moved)->to;
      EXPECT_EQ(lstat_of((*moved)->to).st_ino, planted.st_ino);
      if (removing) {
        struct stat none {};
        EXPECT_NE(::lstat(path.c_str(), &none), 0);
      } else {
        EXPECT_EQ(read_file(path), "restored");
        EXPECT_EQ(lstat_of(path).st_nlink, 1u);
        EXPECT_EQ(lstat_of(path).st_uid, kUser);
      }
      EXPECT_TRUE(std::filesystem::exists(outside_ + "/dir/file"));
      std::filesystem::remove_all((*moved)->to);
      std::filesystem::remove(at(".local/bin/second"));
    }
  }
  // A file of the user's own is simply replaced: nothing to move.
  ManagedRoot r = root();
  const int source = ::open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
  auto moved = secure_reclaim_write(r, path, SourceFile{source, source_path}, 0755);
  ::close(source);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_FALSE(moved->has_value());
  EXPECT_EQ(names_in(at(".local/bin")), std::set<std::string>{"halcyra-agentd"});
}

// A large verified file reaches the home whole, through the kernel's copy, in stretches: a source
// longer than one stretch and not a multiple of it lands byte for byte with the requested owner and
// mode. A source that cannot be read fails naming the source, and leaves the target and no temporary.
TEST_F(ManagedHomeTest, AtomicWriteFromAFileCopiesItWhole) {
  make_dir(at(".local"), 0700);
  make_dir(at(".local/bin"), 0700);
  ManagedRoot r = root();
  const std::string path = at(".local/bin/halcyra-agentd");
  std::string bytes(kCopyStretch + 4099, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
  const std::string verified = tmp_ / "verified";
  halcyra::testing::write_file(verified, bytes, 0700);
  const sys::UniqueFd source(::open(verified.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(message_of(secure_atomic_write(r, path, SourceFile{source.get(), verified}, 0755)), "<success>");
  EXPECT_EQ(read_file(path), bytes);
  const struct stat st = lstat_of(path);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, kUser);

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const sys::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  EXPECT_EQ(message_of(secure_atomic_write(r, path, SourceFile{read_end.get(), "/the/source"}, 0755)),
            "i/o error at /the/source: Illegal seek (os error 29)");
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_EQ(names_in(at(".local/bin")), std::set<std::string>{"halcyra-agentd"});
}

// A run killed between creating a temporary and renaming it leaves the temporary beside the target;
// the next write or removal in that folder unlinks it once its writer is gone. Only our own names of
// dead writers, as regular files of the user or of root, are touched: never a live writer's, a link,
// a directory, another owner's file or a name outside the pattern. A directory killed while being
// made goes too, but only while it is empty.
TEST_F(ManagedHomeTest, TemporariesOfKilledWritersAreRemovedByTheNextWrite) {
  make_dir(at(".local"), 0700);
  make_dir(at(".local/bin"), 0700);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(::getppid());
  struct Leftover {
    std::string name;
    enum { UserFile, RootFile, OtherOwnerFile, Link, Dir, RootDir, FullDir } kind;
    bool removed;
  };
  const std::vector<Leftover> leftovers = {
      {".halcyra-installer." + dead + ".0", Leftover::UserFile, true},
      {".halcyra-installer." + dead + ".7", Leftover::RootFile, true},
      {".halcyra-installer-remove." + dead + ".1", Leftover::UserFile, true},
      {".halcyra-installer." + live + ".0", Leftover::UserFile, false},
      {".halcyra-installer." + dead + ".2", Leftover::OtherOwnerFile, false},
      {".halcyra-installer." + dead + ".3", Leftover::Link, false},
      {".halcyra-installer." + dead + ".4", Leftover::Dir, false},
      {".halcyra-installer." + dead + ".x", Leftover::UserFile, false},
      {".halcyra-installer." + dead, Leftover::UserFile, false},
      {"halcyra-installer." + dead + ".0", Leftover::UserFile, false},
      // A directory being made: swept while empty, of the user or of root before the handover.
      {".halcyra-installer-mkdir." + dead + ".5", Leftover::Dir, true},
      {".halcyra-installer-mkdir." + dead + ".6", Leftover::RootDir, true},
      {".halcyra-installer-mkdir." + dead + ".8", Leftover::FullDir, false},
      {".halcyra-installer-mkdir." + live + ".9", Leftover::Dir, false},
      {".halcyra-installer-mkdir." + dead + ".10", Leftover::UserFile, false},
  };
  std::set<std::string> kept = {"halcyra-agentd"};
  for (const Leftover& l : leftovers) {
    const std::string p = at(".local/bin/" + l.name);
    switch (l.kind) {
      case Leftover::UserFile: make_file(p, "partial agentd"); break;
      case Leftover::RootFile: make_file(p, "partial agentd", 0600, 0, 0); break;
      case Leftover::OtherOwnerFile: make_file(p, "someone else's", 0600, kUser + 1, kGroup); break;
      case Leftover::Link: ASSERT_EQ(::symlink(at("outside").c_str(), p.c_str()), 0); break;
      case Leftover::Dir: make_dir(p, 0700); break;
      case Leftover::RootDir: make_dir(p, 0700, 0, 0); break;
      case Leftover::FullDir: make_dir(p, 0700); make_file(p + "/kept", "the user's"); break;
    }
    if (!l.removed) kept.insert(l.name);
  }
  ManagedRoot r = root();
  ASSERT_EQ(message_of(secure_atomic_write(r, at(".local/bin/halcyra-agentd"), "agentd", 0755)), "<success>");
  EXPECT_EQ(names_in(at(".local/bin")), kept);

  make_file(at(".local/bin/" + leftovers[0].name), "partial again");
  ASSERT_EQ(message_of(secure_remove(r, at(".local/bin/halcyra-agentd"))), "<success>");
  kept.erase("halcyra-agentd");
  EXPECT_EQ(names_in(at(".local/bin")), kept);
}

// The user decides a file's apparent size: a sparse terabyte must be refused by its size, without
// an allocation that would abort the root process, and the bound is exact.
// The digest of a managed file is taken under the same bound as its read, with the same refusal.
TEST_F(ManagedHomeTest, ReadIsBoundedByTheCaller) {
  make_dir(at(".halcyra"), 0700);
  make_file(at(".halcyra/huge"), "");
  ASSERT_EQ(::truncate(at(".halcyra/huge").c_str(), off_t{1} << 40), 0);
  const std::string edge(kMaxPlistBytes, 'x');
  make_file(at(".halcyra/edge"), edge);
  ManagedRoot r = root();
  const std::string huge_refused = "i/o error at " + at(".halcyra/huge") +
                                   ": file is 1099511627776 bytes, more than the 16777216 bytes allowed";
  EXPECT_EQ(message_of(secure_read(r, at(".halcyra/huge"), kMaxRecordBytes)), huge_refused);
  EXPECT_EQ(message_of(secure_sha256(r, at(".halcyra/huge"), kMaxRecordBytes)), huge_refused);
  EXPECT_EQ(secure_read(r, at(".halcyra/edge"), kMaxPlistBytes).value_or("").size(), kMaxPlistBytes);
  EXPECT_EQ(secure_sha256(r, at(".halcyra/edge"), kMaxPlistBytes).value_or(""), base::sha256_hex(edge));
  const std::string edge_refused = "i/o error at " + at(".halcyra/edge") +
                                   ": file is 1048576 bytes, more than the 1048575 bytes allowed";
  EXPECT_EQ(message_of(secure_read(r, at(".halcyra/edge"), kMaxPlistBytes - 1)), edge_refused);
  EXPECT_EQ(message_of(secure_sha256(r, at(".halcyra/edge"), kMaxPlistBytes - 1)), edge_refused);
}

// A backup copies the managed file file to file: exactly the bytes a read would return, under the
// same bound with the same refusal, and a refused copy leaves nothing in the backup directory.
TEST_F(ManagedHomeTest, BackupIsTheReadUnderTheSameBound) {
  make_dir(at(".halcyra"), 0700);
  make_file(at(".halcyra/huge"), "");
  ASSERT_EQ(::truncate(at(".halcyra/huge").c_str(), off_t{1} << 40), 0);
  // Over one buffer, so the copy takes more than one piece.
  std::string edge(kMaxPlistBytes + 3, 'x');
  edge[kMaxPlistBytes + 1] = 'y';
  make_file(at(".halcyra/edge"), edge);
  ManagedRoot r = root();
  const PrivateDir backup = halcyra::testing::private_dir(tmp_ / "backup");
  struct Case {
    std::string path;
    std::size_t bound;
  };
  for (const Case& c : {Case{at(".halcyra/huge"), kMaxRecordBytes}, Case{at(".halcyra/edge"), edge.size()},
                        Case{at(".halcyra/edge"), edge.size() - 1}, Case{at(".halcyra/absent"), kMaxRecordBytes}}) {
    SCOPED_TRACE(c.path + " within " + std::to_string(c.bound));
    const auto read = secure_read(r, c.path, c.bound);
    const auto copied = secure_backup(r, c.path, c.bound, backup, "copy", LeafMode::executable);
    ASSERT_EQ(copied.has_value(), read.has_value());
    if (!read) {
      EXPECT_EQ(message_of(copied), message_of(read));
      EXPECT_EQ(names_in(backup.path), std::set<std::string>{});
      continue;
    }
    EXPECT_EQ(*private_leaf_read(backup, "copy", LeafMode::executable), *read);
    ASSERT_TRUE(std::filesystem::remove(backup.leaf_path("copy")));
  }
}

TEST_F(ManagedHomeTest, RefusedWriteLeavesBothHardLinksUntouched) {
  make_dir(at(".halcyra"), 0700);
  make_file(at(".halcyra/a"), "original");
  ASSERT_EQ(::link(at(".halcyra/a").c_str(), at(".halcyra/b").c_str()), 0);
  ManagedRoot r = root();
  EXPECT_FALSE(secure_atomic_write(r, at(".halcyra/a"), "new", 0600));
  EXPECT_EQ(read_file(at(".halcyra/a")), "original");
  EXPECT_EQ(lstat_of(at(".halcyra/b")).st_nlink, 2u);
  EXPECT_EQ(names_in(at(".halcyra")), (std::set<std::string>{"a", "b"}));
}

TEST_F(ManagedHomeTest, RemoveDeletesTheFileAndAcceptsAbsence) {
  make_dir(at(".halcyra"), 0700);
  make_file(at(".halcyra/record.json"), "{}");
  ManagedRoot r = root();
  EXPECT_EQ(message_of(secure_remove(r, at(".halcyra/record.json"))), "<success>");
  EXPECT_TRUE(names_in(at(".halcyra")).empty());
  EXPECT_EQ(message_of(secure_remove(r, at(".halcyra/record.json"))), "<success>");
}

TEST_F(ManagedHomeTest, ValidateReportsTheModeAndTheAcceptedValues) {
  make_dir(at(".halcyra"), 0700);
  make_file(at(".halcyra/f"), "x", 0644);
  ManagedRoot r = root();
  const std::string path = at(".halcyra/f");
  EXPECT_EQ(message_of(secure_validate(r, path, 0600)),
            "macOS package executor failed during secure_validate: " + path +
                " mode is 0644, expected [384]");
  EXPECT_EQ(message_of(secure_validate(r, path, 0755, 0700)),
            "macOS package executor failed during secure_validate: " + path +
                " mode is 0644, expected [493, 448]");
  EXPECT_EQ(message_of(secure_validate(r, path, 0755, 0644)), "<success>");
}

// A file swapped between the check and the exchange: the exchange is undone and both names hold
// what they held before.
TEST_F(ManagedHomeTest, SubstitutedLeafIsDetectedAndPutBack) {
  make_dir(at(".halcyra"), 0700);
  make_file(at(".halcyra/target"), "checked");
  make_file(at(".halcyra/new"), "replacement");
  ManagedRoot r = root();
  auto w = secure_walk(r, at(".halcyra/target"), false);
  ASSERT_TRUE(w);
  auto checked = secure_leaf_identity(w->parent.get(), "target");
  ASSERT_TRUE(checked && *checked);

  // The owner swaps in another inode with the same owner, mode and link count.
  make_file(at(".halcyra/swap"), "substituted");
  ASSERT_EQ(::rename(at(".halcyra/swap").c_str(), at(".halcyra/target").c_str()), 0);
  EXPECT_EQ(message_of(secure_leaf_substitution(w->parent.get(), "new", "target", **checked,
                                                at(".halcyra/target"))),
            "macOS package executor failed during secure_leaf_substitution: " +
                at(".halcyra/target") +
                " changed after validation; restore substituted leaf completed");
  EXPECT_EQ(read_file(at(".halcyra/target")), "substituted");
  EXPECT_EQ(read_file(at(".halcyra/new")), "replacement");

  // With the identity of what is really there, the exchange stands.
  auto current = secure_leaf_identity(w->parent.get(), "target");
  ASSERT_TRUE(current && *current);
  EXPECT_EQ(message_of(secure_leaf_substitution(w->parent.get(), "new", "target", **current,
                                                at(".halcyra/target"))),
            "<success>");
  EXPECT_EQ(read_file(at(".halcyra/target")), "replacement");
  EXPECT_EQ(read_file(at(".halcyra/new")), "substituted");
  auto absent = secure_leaf_identity(w->parent.get(), "missing");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(ManagedHomeTest, RootMustBeTheUsersDirectory) {
  EXPECT_EQ(message_of(secure_root(home_, kUser, 0)),
            "macOS package executor failed during secure_walk: " + home_ +
                " is not the expected 4242:0 directory");
  EXPECT_EQ(message_of(secure_root(std::string("/tmp\0x", 6), kUser, kGroup)),
            "macOS package executor failed during secure_root: root path contains a NUL byte");
  ASSERT_EQ(::symlink(home_.c_str(), (tmp_ / "link").c_str()), 0);
  EXPECT_EQ(secure_root(tmp_ / "link", kUser, kGroup).error().kind(), errors::ErrorKind::Io);
}

struct PathCase {
  const char* relative;  // appended to the home path; "@" stands for a path outside
  const char* display;
  const char* error;  // split error, {path} is the full path, {home} the home
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.relative; }
};

class ManagedPathTest : public HomeFixture, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ManagedPathTest, SplitsAndDisplays) {
  const PathCase& c = GetParam();
  const std::string path = c.relative[0] == '@' ? std::string(c.relative + 1) : home_ + c.relative;
  EXPECT_EQ(display_managed_path(home_, path), c.display);
  ManagedRoot r = root();
  auto split = split_managed_path(r, path);
  std::string expected = replace_all(replace_all(c.error, "{path}", path), "{home}", home_);
  EXPECT_EQ(message_of(split), expected);
}

INSTANTIATE_TEST_SUITE_P(
    ManagedHome, ManagedPathTest,
    ::testing::Values(
        PathCase{"/.local/./bin//halcyra-agentd", "~/.local/bin/halcyra-agentd", "<success>"},
        PathCase{"", "~", "macOS package executor failed during secure_root: managed path has no leaf"},
        PathCase{"/.", "~", "macOS package executor failed during secure_root: managed path has no leaf"},
        PathCase{"/a/../../etc", "~/a/../../etc",
                 "macOS package executor failed during secure_root: unsupported component \"..\" "
                 "in {path}"},
        PathCase{"@/etc/passwd", "<outside managed home>",
                 "macOS package executor failed during secure_root: {path} escapes {home}"},
        PathCase{"x/y", "<outside managed home>",
                 "macOS package executor failed during secure_root: {path} escapes {home}"}));

TEST(TempNames, FollowTheirPatternsAndNeverRepeatAcrossThreads) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(managed_temp_name().rfind(".halcyra-installer." + pid + ".", 0), 0u);
  EXPECT_EQ(managed_remove_placeholder_name().rfind(".halcyra-installer-remove." + pid + ".", 0), 0u);
  EXPECT_EQ(private_temp_name().rfind(".private.tmp." + pid + ".", 0), 0u);

  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& names : per_thread)
    threads.emplace_back([&names] {
      for (int i = 0; i < 500; ++i) names.push_back(managed_temp_name());
      for (int i = 0; i < 500; ++i) names.push_back(managed_remove_placeholder_name());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> counters;
  for (const auto& names : per_thread)
    for (const auto& n : names) counters.insert(n.substr(n.rfind('.') + 1));
  EXPECT_EQ(counters.size(), 4000u);  // one counter shared by both patterns
}

}  // namespace
}  // namespace halcyra::os::fs::testing
