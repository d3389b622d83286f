#include "os/fs/durable_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "fs_fixture.hpp"

namespace halcyra::os::fs::testing {
namespace {

using halcyra::testing::read_file;
using halcyra::testing::TempDir;
using halcyra::testing::write_file;

struct Dir {
  TempDir tmp;
  sys::UniqueFd fd{::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::string at(const char* leaf) const { return tmp.path() + "/" + leaf; }
};

struct LinkCase {
  const char* name;
  LinkMode mode;
  bool target_exists;
  int error;                 // 0: linked
  const char* target_after;  // the target's bytes afterwards
  const char* temp_after;    // what the temporary's name holds afterwards, or null when it is gone
};

class DurableFileLink : public ::testing::TestWithParam<LinkCase> {};

// Every mode, onto an absent and a present target: the target ends with the new bytes exactly when
// the link succeeded, and the only name left besides the target is the one an exchange hands back.
TEST_P(DurableFileLink, EndsWithTheModesNamesAndNoDebris) {
  const LinkCase& c = GetParam();
  Dir d;
  if (c.target_exists) write_file(d.at("target"), "old", 0600);
  {
    auto file = DurableFile::create(d.fd.get(), ".tmp.1.0", 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new"));
    ASSERT_TRUE(file->sync());
    auto linked = file->link("target", c.mode);
    EXPECT_EQ(linked ? 0 : linked.error(), c.error);
    if (c.temp_after != nullptr) {
      EXPECT_EQ(read_file(d.at(".tmp.1.0")), c.temp_after);
      file->keep();
    }
  }
  if (c.target_after != nullptr) {
    EXPECT_EQ(read_file(d.at("target")), c.target_after);
  } else {
    EXPECT_FALSE(std::filesystem::exists(d.at("target")));
  }
  std::set<std::string> expected;
  if (c.target_after != nullptr) expected.insert("target");
  if (c.temp_after != nullptr) expected.insert(".tmp.1.0");
  EXPECT_EQ(names_in(d.tmp.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DurableFileLink,
    ::testing::Values(LinkCase{"replace_absent", LinkMode::replace, false, 0, "new", nullptr},
                      LinkCase{"replace_present", LinkMode::replace, true, 0, "new", nullptr},
                      LinkCase{"no_replace_absent", LinkMode::no_replace, false, 0, "new", nullptr},
                      LinkCase{"no_replace_present", LinkMode::no_replace, true, EEXIST, "old", nullptr},
                      LinkCase{"exchange_present", LinkMode::exchange, true, 0, "new", "old"},
                      LinkCase{"exchange_absent", LinkMode::exchange, false, ENOENT, nullptr, nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DurableFile, AbandonedBeforeItsLinkLeavesNothingEvenWhenNamed) {
  Dir d;
  write_file(d.at("target"), "old", 0600);
  for (const bool named : {false, true}) {
    auto file = DurableFile::create(d.fd.get(), ".tmp.1.1", 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("partial"));
    if (named) {
      ASSERT_TRUE(file->name_it());
      EXPECT_EQ(file->expected_links(), 1u);
    }
  }
  EXPECT_EQ(names_in(d.tmp.path()), std::set<std::string>{"target"});
  EXPECT_EQ(read_file(d.at("target")), "old");
}

// The order of the durability points is the write's crash contract: the file's full sync before
// its name appears, the directory's sync (of the strength asked for) after.
std::vector<std::pair<bool, sys::SyncKind>> g_syncs;  // (is a directory, kind)
int record_sync(int fd, sys::SyncKind kind) {
  struct stat st {};
  ::fstat(fd, &st);
  g_syncs.emplace_back(S_ISDIR(st.st_mode), kind);
  return 0;
}

TEST(DurableFile, SyncsTheFileFullyBeforeTheLinkAndTheDirectoryAfter) {
  for (const sys::SyncKind dir_sync : {sys::SyncKind::full, sys::SyncKind::plain}) {
    Dir d;
    g_syncs.clear();
    sys::set_durability_hook(&record_sync);
    auto written = durable_replace(d.fd.get(), ".tmp.1.2", "target", "bytes", 0640, dir_sync);
    sys::set_durability_hook(nullptr);
    ASSERT_TRUE(written);
    const std::vector<std::pair<bool, sys::SyncKind>> expected = {{false, sys::SyncKind::full}, {true, dir_sync}};
    EXPECT_EQ(g_syncs, expected);
    struct stat st {};
    ASSERT_EQ(::stat(d.at("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // exactly, whatever the umask
    EXPECT_EQ(names_in(d.tmp.path()), std::set<std::string>{"target"});
  }
}

TEST(DurableFile, AFailedSyncLeavesThePreviousTargetAndNoDebris) {
  Dir d;
  write_file(d.at("target"), "old", 0600);
  sys::set_durability_hook([](int, sys::SyncKind) { return EIO; });
  auto written = durable_replace(d.fd.get(), ".tmp.1.3", "target", "new", 0600, sys::SyncKind::full);
  sys::set_durability_hook(nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().stage, DurableStage::sync_file);
  EXPECT_EQ(written.error().err, EIO);
  EXPECT_EQ(read_file(d.at("target")), "old");
  EXPECT_EQ(names_in(d.tmp.path()), std::set<std::string>{"target"});
}

}  // namespace
}  // namespace halcyra::os::fs::testing
