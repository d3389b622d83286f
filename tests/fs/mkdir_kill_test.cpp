// Root makes the missing directories of a path in the user's home and hands each to the user. A
// kill can come at any instant: whatever it leaves must be a directory the user owns or a leftover
// the next run sweeps, never a root-owned directory at a real name, which every later walk refuses
// as unsafe ("expected owner ...") so that no install could ever run again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "fs_fixture.hpp"
#include "os/fs/managed_root.hpp"
#include "os/fs/stale_temporaries.hpp"

namespace halcyra::os::fs::testing {
namespace {

// Runs `body` in a traced child and kills it (SIGKILL) at its n-th system-call stop, counting both
// the entry and the exit of every call: every instant between two kernel-visible steps is cut once
// across n = 1, 2, .... True when the child finished before its n-th stop.
bool run_killed_at_stop(int n, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return true;
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(5);
    ::raise(SIGSTOP);
    body();
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
  for (int stops = 0;;) {
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0) break;
    if (::waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status)) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the uncut run failed";
      return true;
    }
    if (WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80) && ++stops == n) break;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return false;
}

class MkdirKillTest : public HomeFixture {
 protected:
  // Every name under the home that is neither the user's 0700 directory nor a leftover of ours.
  std::string foreign_entries() const {
    std::string out;
    for (auto it = std::filesystem::recursive_directory_iterator(home_);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const struct stat st = lstat_of(it->path());
      if (managed_temp_owner(it->path().filename().string())) continue;
      if (!S_ISDIR(st.st_mode) || st.st_uid != kUser || st.st_gid != kGroup || (st.st_mode & 07777) != 0700)
        out += it->path().string().substr(home_.size()) + " (owner " + std::to_string(st.st_uid) + ", mode " +
               std::to_string(st.st_mode & 07777) + ")\n";
    }
    return out;
  }
};

TEST_F(MkdirKillTest, AKillAtAnyInstantLeavesOnlyTheUsersDirectoriesOrLeftoversTheNextRunSweeps) {
  const std::string requested = at("a/b/c");
  ManagedRoot r = root();
  int n = 1;
  for (; n < 2000; ++n) {
    SCOPED_TRACE("killed at system-call stop " + std::to_string(n));
    const bool finished = run_killed_at_stop(n, [&] { (void)secure_mkdir(r, requested); });
    EXPECT_EQ(foreign_entries(), "") << "after the kill";
    ASSERT_EQ(message_of(secure_mkdir(r, requested)), "<success>") << "the next run";
    EXPECT_EQ(foreign_entries(), "");
    // The next run's creations swept every leftover on its way.
    for (const std::string& dir : {home_, at("a"), at("a/b")}) {
      for (const std::string& name : names_in(dir)) EXPECT_FALSE(managed_temp_owner(name)) << dir << "/" << name;
    }
    std::filesystem::remove_all(at("a"));
    if (finished) break;
  }
  std::printf("[ figures  ] three directories made; the run was cut at each of its %d system-call stops\n", n - 1);
  EXPECT_GT(n, 30) << "the child was not traced";
}

}  // namespace
}  // namespace halcyra::os::fs::testing
