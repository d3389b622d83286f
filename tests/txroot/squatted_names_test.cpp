// Another local account takes, first, one of the names root needs in the shared sticky folder
// "/private/var/tmp": the transaction base root or the shared fence folder. Root moves the entry
// aside (never following it, never deleting what it holds), says so in one line, and makes its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "contract/exclusion_fence.hpp"
#include "os/host_layout.hpp"
#include "support/test_support.hpp"
#include "transaction/transaction_root.hpp"

namespace halcyra::transaction {
namespace {

using halcyra::testing::read_file;
using halcyra::testing::TempDir;
using halcyra::testing::write_file;

constexpr std::uint32_t kSquatter = 4747;
constexpr std::uint32_t kConsoleUid = 4242;
constexpr std::uint32_t kConsoleGid = 4243;

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// What the squatting account leaves at the name: its own file, FIFO, link or directory.
struct Squat {
  const char* name;
  void (*make)(const std::string& path, const std::string& elsewhere);
};

void own(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kSquatter, kSquatter), 0) << path; }

const Squat kSquats[] = {
    {"File", [](const std::string& p, const std::string&) {
       write_file(p, "the account's bytes", 0644);
       own(p);
     }},
    {"Fifo", [](const std::string& p, const std::string&) {
       ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
       own(p);
     }},
    // A link to a directory of the account's, which a follower would have taken for root's.
    {"Symlink", [](const std::string& p, const std::string& elsewhere) {
       ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
       own(elsewhere);
       ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0);
       own(p);
     }},
    {"Directory", [](const std::string& p, const std::string&) {
       ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
       own(p);
       write_file(p + "/kept", "the account's bytes", 0600);
       own(p + "/kept");
     }},
};

enum class Folder { transaction_base, fence_folder };

struct Case {
  Folder folder;
  Squat squat;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.folder == Folder::transaction_base ? "TransactionBase" : "FenceFolder") << c.squat.name;
}

class SquattedName : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    HALCYRA_REQUIRE_ROOT();
    layout_ = os::HostLayout::rooted(tmp_.path());
    std::filesystem::create_directories(layout_.private_var_tmp);
    ASSERT_EQ(::chmod(layout_.private_var_tmp.c_str(), 01777), 0);
    elsewhere_ = tmp_ / "elsewhere";
  }

  // The folder's path, and the run step that needs it, reporting its lines.
  std::string path() const {
    return GetParam().folder == Folder::transaction_base ? layout_.transaction_base
                                                         : layout_.private_var_tmp + "/halcyra-install-uninstall";
  }
  Result<> claim(std::vector<std::string>& lines) const {
    const auto report = [&](std::string_view line) { lines.emplace_back(line); };
    if (GetParam().folder == Folder::transaction_base) {
      auto dir = open_private_root(path(), report);
      if (!dir) return std::unexpected(dir.error());
      return {};
    }
    auto fence = contract::acquire_install_uninstall_exclusion(layout_, kConsoleUid, kConsoleGid, report);
    if (!fence) return std::unexpected(fence.error());
    contract::release_install_uninstall_exclusion(std::move(*fence));
    return {};
  }

  TempDir tmp_;
  os::HostLayout layout_;
  std::string elsewhere_;
};

TEST_P(SquattedName, IsMovedAsideWholeAndRootMakesItsOwn) {
  const Squat& squat = GetParam().squat;
  const std::string name = path();
  squat.make(name, elsewhere_);
  ASSERT_FALSE(HasFatalFailure());
  const struct stat squatted = lstat_of(name);

  std::vector<std::string> lines;
  const Result<> claimed = claim(lines);
  ASSERT_TRUE(claimed) << claimed.error().message();

  // Root's own folder is at the name now.
  const struct stat now = lstat_of(name);
  EXPECT_TRUE(S_ISDIR(now.st_mode));
  EXPECT_EQ(now.st_uid, 0u);
  EXPECT_EQ(now.st_gid, 0u);
  EXPECT_NE(now.st_ino, squatted.st_ino);

  // One line, naming the entry's owner and inode and where it went.
  ASSERT_EQ(lines.size(), 1u);
  const std::string ino = std::to_string(squatted.st_ino);
  const std::regex line("halcyra-installer-core: moved aside " + name + ", which belongs to uid 4747 \\(inode " + ino +
                        "\\), to (" + name + "\\.foreign-uid4747-ino" + ino + "-[0-9a-f]{8})\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];

  // The entry itself, untouched: same object, owner and mode, contents, link target.
  const std::string aside = m[1];
  const struct stat moved = lstat_of(aside);
  EXPECT_EQ(moved.st_ino, squatted.st_ino);
  EXPECT_EQ(moved.st_mode, squatted.st_mode);
  EXPECT_EQ(moved.st_uid, kSquatter);
  if (S_ISREG(moved.st_mode)) {
    EXPECT_EQ(read_file(aside), "the account's bytes");
  }
  if (S_ISDIR(moved.st_mode)) {
    EXPECT_EQ(read_file(aside + "/kept"), "the account's bytes");
  }
  if (S_ISLNK(moved.st_mode)) {
    EXPECT_EQ(std::filesystem::read_symlink(aside).string(), elsewhere_);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere_)) << "root wrote through the account's link";
  }
  // Nothing else was left in the folder: no spare directory of the exchange.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(layout_.private_var_tmp)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {std::filesystem::path(name).filename(), std::filesystem::path(aside).filename()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  // The next run finds root's folder and says nothing.
  lines.clear();
  const Result<> again = claim(lines);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(lstat_of(name).st_ino, now.st_ino);
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const Folder f : {Folder::transaction_base, Folder::fence_folder}) {
    for (const Squat& s : kSquats) out.push_back({f, s});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(SquattingAccount, SquattedName, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           return std::string(p.param.folder == Folder::transaction_base ? "TransactionBase"
                                                                                          : "FenceFolder") +
                                  p.param.squat.name;
                         });

// Root's own entry of the wrong shape is not another account's: it is refused as before, not moved.
TEST(SquattedNameRoot, RootsOwnWrongEntryIsRefusedInPlace) {
  HALCYRA_REQUIRE_ROOT();
  TempDir tmp;
  const os::HostLayout layout = os::HostLayout::rooted(tmp.path());
  std::filesystem::create_directories(layout.private_var_tmp);
  ASSERT_EQ(::chmod(layout.private_var_tmp.c_str(), 01777), 0);
  write_file(layout.transaction_base, "root's", 0600);
  std::vector<std::string> lines;
  auto dir = open_private_root(layout.transaction_base, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "macOS package executor failed during transaction_root: " +
                                       layout.transaction_base + " is not the expected 0:0 directory");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(read_file(layout.transaction_base), "root's");
}

}  // namespace
}  // namespace halcyra::transaction
