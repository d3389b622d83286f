#include "os/sys/syscalls.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "os/host_layout.hpp"
#include "os/sys/process_table.hpp"
#include "os/sys/unique_fd.hpp"
#include "support/test_support.hpp"

namespace halcyra::os::sys {
namespace {

using halcyra::testing::TempDir;
using halcyra::testing::read_file;
using halcyra::testing::write_file;

TEST(Rename, ExchangeSwapsAndNoReplaceRefusesExisting) {
  TempDir dir;
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  UniqueFd d(::open(dir.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(d);
  ASSERT_TRUE(rename_exchange(d.get(), "a", d.get(), "b"));
  EXPECT_EQ(read_file(dir / "a"), "B");
  EXPECT_EQ(rename_exchange(d.get(), "a", d.get(), "missing").error(), ENOENT);
  EXPECT_EQ(rename_noreplace(d.get(), "a", d.get(), "b").error(), EEXIST);
  ASSERT_TRUE(rename_noreplace(d.get(), "a", d.get(), "c"));
  EXPECT_EQ(read_file(dir / "c"), "B");
  EXPECT_TRUE(full_sync(d.get()));
}

TEST(Process, StartIdentityIsStableAndDistinguishesProcesses) {
  auto self1 = process_start_identity(::getpid());
  auto self2 = process_start_identity(::getpid());
  ASSERT_TRUE(self1) << self1.error();
  EXPECT_EQ(*self1, *self2);
  EXPECT_NE(self1->find(':'), std::string::npos);
  EXPECT_EQ(process_start_identity(0x7ffffff0).error(), ESRCH);
}

TEST(Process, GroupStateSeesZombieAndGroupListing) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::_exit(0);
  }
  // The exit descriptor turns readable on exit and leaves the child unreaped.
  auto exit_fd = process_exit_descriptor(child);
  ASSERT_TRUE(exit_fd) << exit_fd.error();
  pollfd readable{exit_fd->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10'000), 1);
  // Wait until it has exited but leave it unreaped.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  auto state = process_group_state(child);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->zombie);
  EXPECT_EQ(state->pgrp, child);
  EXPECT_EQ(state->pid, child);
  auto pids = pids_in_group(child);
  ASSERT_TRUE(pids);
  EXPECT_EQ(*pids, std::vector<pid_t>{child});
  EXPECT_EQ(pids_in_group(child, 0).error(), E2BIG);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(process_group_state(child).error(), ESRCH);
}

TEST(AnonymousFile, IsPrivateReadWriteAndCloseOnExec) {
  auto fd = anonymous_file("probe");
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::pwrite(fd->get(), "abc", 3, 0), 3);
  char buf[4] = {};
  ASSERT_EQ(::pread(fd->get(), buf, sizeof buf, 0), 3);
  EXPECT_STREQ(buf, "abc");
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);  // no directory names it
}

TEST(Process, PathOfSelf) {
  auto path = process_path(::getpid());
  ASSERT_TRUE(path);
  EXPECT_NE(path->find("test_sys"), std::string::npos);
}

// The table a quit request is aimed by: every pid is listed, and a process's real and effective uid
// are told apart (a set-uid program run by the console user is not the console user's process).
TEST(ProcessTable, ListsEveryPidAndReadsRealAndEffectiveOwner) {
  HALCYRA_REQUIRE_ROOT();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresuid(5501, 5502, 5502) != 0) ::_exit(1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 0);  // the child has changed its ids and closed its end
  ::close(ready[0]);
  auto pids = all_pids();
  ASSERT_TRUE(pids) << pids.error();
  EXPECT_NE(std::find(pids->begin(), pids->end(), ::getpid()), pids->end());
  EXPECT_NE(std::find(pids->begin(), pids->end(), child), pids->end());
  EXPECT_EQ(all_pids(1).error(), E2BIG);
  auto owner = process_owner(child);
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(owner->real, 5501u);
  EXPECT_EQ(owner->effective, 5502u);
  auto self = process_owner(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->real, ::getuid());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(process_owner(child).error(), ESRCH);
}

TEST(HostLayout, RootedPutsEveryPathUnderTheRoot) {
  auto real = os::HostLayout::macos();
  EXPECT_EQ(real.transaction_base, "/private/var/tmp/halcyra-installer-transactions");
  EXPECT_EQ(real.launchctl, "/bin/launchctl");
  EXPECT_EQ(real.open, "/usr/bin/open");
  auto rooted = os::HostLayout::rooted("/tmp/x/");
  EXPECT_EQ(rooted.applications, "/tmp/x/Applications");
  EXPECT_EQ(rooted.host_path("/Users/u1"), "/tmp/x/Users/u1");
}

}  // namespace
}  // namespace halcyra::os::sys
