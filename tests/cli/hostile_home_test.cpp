// The canonical installed-via record lives in a home whose owner can plant anything at its name
// while root runs. Each planted object carries a record of a newer schema: a run that reads it
// says so, a run that refuses it names the unsafe object instead. Nothing may hang or abort.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "program_runner.hpp"
#include "support/test_support.hpp"

namespace halcyra::testing {
namespace {

constexpr unsigned kUser = 4242;
constexpr unsigned kGroup = 4343;
constexpr std::string_view kNewer = R"({"format_version": 3})";
const std::string kPrefix = "halcyra-installer-core: ";
const std::string kReadIt =
    kPrefix + "installer transaction invariant failed: existing installed-via schema is newer than this "
              "installer; refusing mutation\n";

struct Plant {
  const char* name;
  // Arranges the home; returns the message the run must end with ("" for kReadIt).
  std::function<std::string(const std::string& home, const std::string& outside)> arrange;
  friend void PrintTo(const Plant& p, std::ostream* os) { *os << p.name; }
};

void owned(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kUser, kGroup), 0) << path; }

std::string halcyra_dir(const std::string& home) {
  const std::string d = home + "/.halcyra";
  ::mkdir(d.c_str(), 0700);
  owned(d);
  return d;
}

std::string record(const std::string& home) { return home + "/.halcyra/installed-via-halcyra.json"; }

const Plant kPlants[] = {
    {"UsersOwnRecordIsRead",
     [](const std::string& home, const std::string&) {
       halcyra_dir(home);
       write_file(record(home), kNewer, 0600);
       owned(record(home));
       return std::string();
     }},
    {"FifoDoesNotHang",
     [](const std::string& home, const std::string&) {
       halcyra_dir(home);
       EXPECT_EQ(::mkfifo(record(home).c_str(), 0600), 0);
       owned(record(home));
       return kPrefix + "macOS package executor failed during secure_file: " + record(home) +
              " is not an expected single-link 4242:4343 file\n";
     }},
    {"HardLinkToARootOnlyFileIsNotRead",
     [](const std::string& home, const std::string& outside) {
       halcyra_dir(home);
       write_file(outside + "/root-only.json", kNewer, 0600);
       EXPECT_EQ(::link((outside + "/root-only.json").c_str(), record(home).c_str()), 0);
       return kPrefix + "macOS package executor failed during secure_file: " + record(home) +
              " is not an expected single-link 4242:4343 file\n";
     }},
    {"SymlinkedFolderIsNotFollowed",
     [](const std::string& home, const std::string& outside) {
       ::mkdir((outside + "/.halcyra").c_str(), 0700);
       write_file(outside + "/.halcyra/installed-via-halcyra.json", kNewer, 0600);
       EXPECT_EQ(::symlink((outside + "/.halcyra").c_str(), (home + "/.halcyra").c_str()), 0);
       owned(home + "/.halcyra");
       return kPrefix + "macOS package executor failed during secure_walk: first unsafe path is ~/.halcyra: owner 4242:4343, mode 0777; "
                        "reason: this path is a symlink; requested target ~/.halcyra/installed-via-halcyra.json\n";
     }},
    {"SparseTerabyteIsRefusedBySize",
     [](const std::string& home, const std::string&) {
       halcyra_dir(home);
       write_file(record(home), "", 0600);
       owned(record(home));
       EXPECT_EQ(::truncate(record(home).c_str(), off_t{1} << 40), 0);
       return kPrefix + "i/o error at " + record(home) +
              ": file is 1099511627776 bytes, more than the 16777216 bytes allowed\n";
     }},
};

class HostileHome : public ::testing::TestWithParam<Plant> {};

TEST_P(HostileHome, CanonicalRecordIsReadOnlyAsTheOwnersOwnFile) {
  HALCYRA_REQUIRE_ROOT();
  TempDir dir;
  const std::string home = dir / "home";
  const std::string outside = dir / "outside";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  owned(home);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  const std::string expected = GetParam().arrange(home, outside);

  // Whoever opens the FIFO for reading gets the newer record through it, so a run that blocks on
  // it reports having read it instead of hanging the test.
  struct stat st {};
  const bool fifo = ::lstat(record(home).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  std::atomic<bool> done{!fifo};
  std::thread feeder([&] {
    while (!done) {
      const int fd = ::open(record(home).c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, kNewer.data(), kNewer.size());
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ProgramInput input;
  input.args = {"--manifest-file", source_path("examples/halcyra.json")};
  input.env = {"HOME=" + home, "TMPDIR=" + outside};
  const ProgramRun r = run_installer(input);
  done = true;
  feeder.join();

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, expected.empty() ? kReadIt : expected);
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Plants, HostileHome, ::testing::ValuesIn(kPlants),
                         [](const ::testing::TestParamInfo<Plant>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace halcyra::testing
