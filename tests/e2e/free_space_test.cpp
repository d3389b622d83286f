// A Mac without room for the install is told so before anything of it changes: volumes of a chosen
// size (tmpfs mounts over the simulated host's folders) stand in for a full disk. The download is
// refused before its first byte when the transaction's volume cannot hold it; the Desktop's volume
// is judged once the archive is verified (its expanded size is known only from the archive), before
// the first host change; a volume with room by less than one block passes and the install fits.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "support/release_fixture.hpp"

namespace halcyra::testing::e2e {
namespace {

constexpr std::uint64_t kMargin = 16ull << 20;  // what the run keeps in hand on each volume
constexpr std::uint64_t kPage = 4096;

// A tmpfs of `bytes` over `dir`, with the folder's owner and mode; unmounted when it goes.
class SmallVolume {
 public:
  SmallVolume(std::string dir, std::uint64_t bytes) : dir_(std::move(dir)) {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) throw std::runtime_error("stat " + dir_);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=" + mode + ",uid=" + std::to_string(st.st_uid) +
                                ",gid=" + std::to_string(st.st_gid);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      throw std::runtime_error("mount tmpfs on " + dir_ + ": " + std::strerror(errno));
    }
  }
  ~SmallVolume() { ::umount2(dir_.c_str(), MNT_DETACH); }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  std::uint64_t free_bytes() const {
    struct statvfs v {};
    ::statvfs(dir_.c_str(), &v);
    return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  }

 private:
  std::string dir_;
};

// The bytes the Desktop archive declares it expands to: its bundle's files.
std::uint64_t expanded_size(const ReleaseFixture& release) {
  std::uint64_t sum = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(release.desktop_bundle_path())) {
    if (e.is_regular_file() && !e.is_symlink()) sum += e.file_size();
  }
  return sum;
}

void expect_nothing_changed(const SimulatedHost& host, const ReleaseFixture& release) {
  EXPECT_FALSE(std::filesystem::exists(host.home("alice") + "/.local/bin/halcyra-agentd"));
  EXPECT_FALSE(std::filesystem::exists(host.path("/Applications/Halcyra.app")));
  EXPECT_FALSE(std::filesystem::exists(host.home("alice") + "/Library/LaunchAgents/ai.halcyra.agentd.plist"));
  const std::string area = host.path("/private/var/tmp/halcyra-installer-transactions/5501");
  EXPECT_TRUE(!std::filesystem::exists(area) || std::filesystem::is_empty(area));
  (void)release;
}

struct Case {
  const char* what;
  const char* volume;        // the folder a small volume is mounted on
  std::int64_t above_need;   // its free bytes against what the run needs there, in whole blocks
  bool installs;
};

// A small /Applications: room by less than one block more than the Desktop and the margin need
// installs, one block less is refused by name. A small transaction volume: the download is refused.
const Case kCases[] = {
    {"Applications with room to spare", "/Applications", 256, true},
    {"Applications with room by less than one block", "/Applications", 0, true},
    {"Applications short by one block", "/Applications", -1, false},
    {"transaction volume far too small for the downloads", "/private/var/tmp", -4000, false},
};

TEST(FreeSpaceTest, ARunWithoutRoomStopsBeforeAnyChangeAndOneWithRoomInstalls) {
  HALCYRA_REQUIRE_ROOT();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    HostWithRelease fixture;
    SimulatedHost& host = fixture.host;
    host.scenario("launchd-throttle-seconds", "0");
    const std::string folder = host.path(c.volume);
    const bool applications = std::string(c.volume) == "/Applications";
    // What the check asks of the volume: on /Applications the expanded Desktop and the margin (no
    // earlier Desktop to back up); blocks rounded up, as the file system hands them out.
    const std::uint64_t need = expanded_size(fixture.release) + kMargin;
    const std::uint64_t blocks = (need + kPage - 1) / kPage;
    const std::uint64_t size = static_cast<std::uint64_t>(static_cast<std::int64_t>(blocks) + c.above_need) * kPage;
    SmallVolume volume(folder, size);
    if (applications) {
      ASSERT_EQ(volume.free_bytes(), size);
      ASSERT_EQ(volume.free_bytes() >= need, c.installs);
    }

    const HostRun run = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", fixture.release.manifest_path()});
    if (c.installs) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(read_file(host.home("alice") + "/.local/bin/halcyra-agentd") == read_file(fixture.release.agentd_path()));
      EXPECT_TRUE(std::filesystem::is_directory(host.path("/Applications/Halcyra.app")));
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string line = "macOS package executor failed during free_space: not enough free space on the volume of ";
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
    if (applications) {
      EXPECT_NE(run.err.find(line + folder + ": " + std::to_string(need) + " bytes needed, " + std::to_string(size) +
                             " bytes free"),
                std::string::npos)
          << run.err;
    } else {
      EXPECT_NE(run.err.find(line + folder + "/halcyra-installer-transactions/5501/"), std::string::npos) << run.err;
    }
    expect_nothing_changed(host, fixture.release);
  }
}

// The volume had room when the run looked, then something else on the Mac filled it while the
// Desktop was being extracted: the extraction fails, the run names its step, and everything it had
// done (the agent, its job, the staged Desktop) is undone; the other program's file is left alone.
TEST(FreeSpaceTest, AVolumeFilledDuringTheRunFailsTheStepAndRollsTheInstallBack) {
  HALCYRA_REQUIRE_ROOT();
  HostWithRelease fixture;
  SimulatedHost& host = fixture.host;
  host.scenario("launchd-throttle-seconds", "0");
  const std::string applications = host.path("/Applications");
  SmallVolume volume(applications, expanded_size(fixture.release) + kMargin + 64 * kPage);
  const std::string filler = applications + "/.another-programs-file";
  const nlohmann::json fill = {{"run", {"/bin/sh", "-c", "dd if=/dev/zero of=" + filler + " bs=64k 2>/dev/null; true"}},
                               {"once", true}};
  host.scenario("ditto-x", fill.dump());

  const HostRun run = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", fixture.release.manifest_path()});
  host.clear_scenario("ditto-x");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("macOS package executor failed during desktop"), std::string::npos) << run.err;
  // What the other program wrote ran the volume out: it ended short of the room the run had seen.
  ASSERT_TRUE(std::filesystem::exists(filler));
  EXPECT_GT(std::filesystem::file_size(filler), kMargin);
  expect_nothing_changed(host, fixture.release);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(applications)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<std::string>{filler});
  const std::string print = host.launchctl_as_console({"print", "gui/5501/ai.halcyra.agentd"}).out;
  EXPECT_EQ(print_field(print, "state"), "") << print;
  expect_logged_end(host, run);
}

}  // namespace
}  // namespace halcyra::testing::e2e
