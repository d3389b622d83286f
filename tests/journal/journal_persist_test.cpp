#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "journal/journal_fixture.hpp"
#include "support/private_dir.hpp"
#include "support/test_support.hpp"
#include "transaction/journal/journal.hpp"

namespace halcyra::transaction {
namespace {

using halcyra::testing::private_dir;
using halcyra::testing::read_file;
using halcyra::testing::TempDir;
using halcyra::testing::write_file;
using os::fs::PrivateDir;

std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string journal_path(const TempDir& dir) { return dir / std::string(kJournalLeaf); }

TEST(JournalPersist, RoundTripsAndLeavesOnlyTheJournal) {
  TempDir dir;
  PrivateDir tx = private_dir(dir.path());
  EXPECT_FALSE(*journal_exists(tx));
  const TransactionJournal journal = test::full_journal();
  ASSERT_TRUE(persist_journal(tx, journal));
  EXPECT_TRUE(*journal_exists(tx));
  struct stat st {};
  ASSERT_EQ(::stat(journal_path(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(journal_path(dir)), *serialize_journal(journal));

  TransactionJournal next = journal;
  next.status = TransactionStatus::RollbackFinalizing;
  ASSERT_TRUE(persist_journal(tx, next));
  auto loaded = load_journal(tx);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, next);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{std::string(kJournalLeaf)});
}

// Runs body in a child whose file size limit is small enough to stop the journal write halfway.
int run_with_size_limit(std::function<int()> body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit limit {
      64, 64
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(JournalPersist, KilledBeforeRenameLeavesPreviousJournalAndStrayIsIgnored) {
  TempDir dir;
  PrivateDir tx = private_dir(dir.path());
  const TransactionJournal before = test::running_journal();
  ASSERT_TRUE(persist_journal(tx, before));

  // SIGXFSZ kills the child in the middle of writing the temporary leaf.
  int status = run_with_size_limit([&] {
    TransactionJournal after = test::full_journal();
    (void)persist_journal(tx, after);
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

  // Where the system has unnamed temporaries the kill leaves nothing; elsewhere it leaves a named
  // stray, planted here when absent so the next run is always shown one.
  auto names = names_in(dir.path());
  if (names.size() == 1u) {
    write_file(dir.path() + "/.transaction-journal.tmp.1.0", "{\"schema_ver");
    names = names_in(dir.path());
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(".transaction-journal.tmp.")) << names[0];
  EXPECT_EQ(*load_journal(tx), before);

  // The next run reads and writes the journal as if the stray were not there.
  TransactionJournal next = before;
  next.phase = TransactionPhase::AgentdSwapped;
  ASSERT_TRUE(persist_journal(tx, next));
  EXPECT_EQ(*load_journal(tx), next);
  EXPECT_EQ(names_in(dir.path()), names);
}

TEST(JournalPersist, FailedWriteRemovesTemporaryAndKeepsPreviousJournal) {
  TempDir dir;
  PrivateDir tx = private_dir(dir.path());
  ASSERT_TRUE(persist_journal(tx, test::running_journal()));
  const std::string before = read_file(journal_path(dir));

  int status = run_with_size_limit([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    auto r = persist_journal(tx, test::full_journal());
    if (r) return 1;
    const auto* io = r.error().as<errors::kinds::Io>();
    if (io == nullptr || !io->path.starts_with(dir.path() + "/.transaction-journal.tmp.")) return 2;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{std::string(kJournalLeaf)});
  EXPECT_EQ(read_file(journal_path(dir)), before);
}

TEST(JournalPersist, FailedRenameIsIoAtTheJournalAndRemovesTemporary) {
  TempDir dir;
  PrivateDir tx = private_dir(dir.path());
  ASSERT_EQ(::mkdir(journal_path(dir).c_str(), 0700), 0);
  write_file(journal_path(dir) + "/keep", "x");
  auto r = persist_journal(tx, test::running_journal());
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<errors::kinds::Io>(), nullptr);
  EXPECT_EQ(r.error().as<errors::kinds::Io>()->path, journal_path(dir));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{std::string(kJournalLeaf)});
}

struct HostileJournal {
  const char* name;
  std::function<void(const TempDir&)> plant;
  const char* message;  // exact text after the journal path, or a full prefix
};
void PrintTo(const HostileJournal& c, std::ostream* os) { *os << c.name; }

class HostileJournalLoad : public ::testing::TestWithParam<HostileJournal> {};

TEST_P(HostileJournalLoad, IsRefusedAndLeftUntouched) {
  const auto& c = GetParam();
  TempDir dir;
  write_file(dir / "valid.json", *serialize_journal(test::running_journal()), 0600);
  c.plant(dir);
  struct stat before {};
  ASSERT_EQ(::lstat(journal_path(dir).c_str(), &before), 0);
  auto names = names_in(dir.path());

  PrivateDir tx = private_dir(dir.path());
  auto loaded = load_journal(tx);
  ASSERT_FALSE(loaded);
  std::string expected = c.message;
  for (std::size_t at; (at = expected.find("{path}")) != std::string::npos;)
    expected.replace(at, 6, journal_path(dir));
  for (std::size_t at; (at = expected.find("{owner}")) != std::string::npos;)
    expected.replace(at, 7, std::to_string(::geteuid()) + ":" + std::to_string(::getegid()));
  EXPECT_TRUE(loaded.error().message().starts_with(expected)) << loaded.error().message();

  struct stat after {};
  ASSERT_EQ(::lstat(journal_path(dir).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mode, after.st_mode);
  EXPECT_EQ(before.st_size, after.st_size);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(names_in(dir.path()), names);
}

const char* kNotPrivate =
    "installer transaction invariant failed: private leaf {path} is not a regular single-link "
    "{owner} mode 0600 file";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileJournalLoad,
    ::testing::Values(
        HostileJournal{"symlink_to_valid_journal",
                       [](const TempDir& d) {
                         ASSERT_EQ(::symlink("valid.json", journal_path(d).c_str()), 0);
                       },
                       kNotPrivate},
        HostileJournal{"hard_link_to_valid_journal",
                       [](const TempDir& d) {
                         ASSERT_EQ(::link((d / "valid.json").c_str(), journal_path(d).c_str()), 0);
                       },
                       kNotPrivate},
        HostileJournal{"world_readable",
                       [](const TempDir& d) {
                         write_file(journal_path(d), read_file(d / "valid.json"), 0644);
                       },
                       kNotPrivate},
        HostileJournal{
            "directory",
            [](const TempDir& d) { ASSERT_EQ(::mkdir(journal_path(d).c_str(), 0600), 0); },
            kNotPrivate},
        HostileJournal{
            "fifo", [](const TempDir& d) { ASSERT_EQ(::mkfifo(journal_path(d).c_str(), 0600), 0); },
            kNotPrivate},
        HostileJournal{"truncated",
                       [](const TempDir& d) {
                         std::string text = read_file(d / "valid.json");
                         write_file(journal_path(d), text.substr(0, text.size() / 2), 0600);
                       },
                       "installer transaction invariant failed: invalid transaction journal: "},
        HostileJournal{"empty", [](const TempDir& d) { write_file(journal_path(d), "", 0600); },
                       "installer transaction invariant failed: invalid transaction journal: "}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(JournalLoad, ForeignOwnerIsRefused) {
  HALCYRA_REQUIRE_ROOT();
  TempDir dir;
  write_file(journal_path(dir), *serialize_journal(test::running_journal()), 0600);
  ASSERT_EQ(::chown(journal_path(dir).c_str(), 501, 20), 0);
  auto loaded = load_journal(private_dir(dir.path()));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "installer transaction invariant failed: private leaf " +
                                          journal_path(dir) +
                                          " is not a regular single-link 0:0 mode 0600 file");
}

}  // namespace
}  // namespace halcyra::transaction
