// The home's owner races root's creation of a missing directory: a child running as that user
// exchanges the new name, and the temporary name root makes it under, with a root-owned directory
// of theirs in a tight loop, hoping that root hands the root-owned directory over (chown to the
// user, chmod 0700) instead of the one it made.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "fs_fixture.hpp"
#include "os/fs/managed_root.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::os::fs::testing {
namespace {

// Swaps `a` and `b` in `dir` forever as the home's owner, and `b` with every directory root makes
// there under a temporary name before it has secured it; stopped and killed by the parent.
[[noreturn]] void swap_forever(const std::string& dir, const char* a, const char* b) {
  // Opened before dropping to the user: the test's temporary tree above the home is root's.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = ::fdopendir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0 || listing == nullptr) ::_exit(4);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 ||
      ::setresuid(kUser, kUser, kUser) != 0)
    ::_exit(3);
  for (;;) {
    (void)sys::rename_exchange(fd, a, fd, b);
    ::rewinddir(listing);
    while (const dirent* e = ::readdir(listing)) {
      if (std::string_view(e->d_name).starts_with(".halcyra-installer-mkdir."))
        (void)sys::rename_exchange(fd, e->d_name, fd, b);
    }
  }
}

struct RaceFigures {
  int tries = 0, won = 0, refused = 0;
};

class MkdirRaceTest : public HomeFixture, public ::testing::WithParamInterface<bool> {};

// With the parameter true the raced name is the final directory of secure_mkdir, otherwise an
// intermediate directory created by secure_walk.
TEST_P(MkdirRaceTest, RootNeverSecuresADirectoryItDidNotMake) {
  const bool leaf = GetParam();
  const std::string parent = at("Library");
  make_dir(parent, 0755);
  // The decoy: root-owned, not empty, 0755 - what a careless chown would give away.
  const std::string decoy = parent + "/decoy";
  make_dir(decoy, 0755, 0, 0);
  make_file(decoy + "/secret", "root data", 0600, 0, 0);
  const int decoy_fd = ::open(decoy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(decoy_fd, 0);
  const struct stat decoy_st = lstat_of(decoy);
  const std::string raced = parent + "/made";
  const std::string requested = leaf ? raced : raced + "/leaf";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) swap_forever(parent, "made", "decoy");
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);

  ManagedRoot r = root();
  RaceFigures f;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (f.tries < 5000 && std::chrono::steady_clock::now() < deadline) {
    ++f.tries;
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    const bool ok = leaf ? secure_mkdir(r, requested).has_value()
                         : secure_walk(r, requested, true).has_value();
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    if (!ok) ++f.refused;

    struct stat now {};
    ASSERT_EQ(::fstat(decoy_fd, &now), 0);
    if (now.st_uid != 0 || (now.st_mode & 07777) != 0755) {
      ++f.won;
      ASSERT_EQ(::fchown(decoy_fd, 0, 0), 0);
      ASSERT_EQ(::fchmod(decoy_fd, 0755), 0);
    }
    // Put the decoy back at its name and remove what root made, with the child stopped.
    for (const std::string& name : names_in(parent)) {
      const std::string p = parent + "/" + name;
      if (name != "decoy" && lstat_of(p).st_ino == decoy_st.st_ino) {
        ASSERT_TRUE(sys::rename_exchange(AT_FDCWD, p.c_str(), AT_FDCWD, decoy.c_str()));
      }
    }
    for (const std::string& name : names_in(parent)) {
      if (name != "decoy") std::filesystem::remove_all(parent + "/" + name);
    }
    ASSERT_EQ(lstat_of(decoy).st_ino, decoy_st.st_ino);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  ::close(decoy_fd);
  std::printf("[ figures  ] %s: %d tries, %d won by the attacker, %d refused\n",
              leaf ? "secure_mkdir" : "secure_walk", f.tries, f.won, f.refused);
  EXPECT_EQ(f.won, 0) << "root handed its own directory to the home's owner";
  EXPECT_EQ(halcyra::testing::read_file(decoy + "/secret"), "root data");
}

INSTANTIATE_TEST_SUITE_P(CreatedDirectory, MkdirRaceTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Leaf" : "Intermediate"; });

}  // namespace
}  // namespace halcyra::os::fs::testing
