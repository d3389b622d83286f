// The power-cut model itself, where a mistake of its own would show as a fault of the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/power_cut.hpp"

namespace halcyra::testing {
namespace {

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A file removed after its last sync, and its inode number given to a new file that was never
// synced itself: on a real disk the new file comes back empty. Both file systems the sweeps run on
// reuse numbers (tmpfs from TMPDIR, ext4 under /tmp), and each tells files apart differently.
TEST(PowerCutModel, AReusedInodeNumberIsAnotherFile) {
  const char* tmpdir = std::getenv("TMPDIR");
  for (const std::string& base : {std::string(tmpdir != nullptr ? tmpdir : "/tmp"), std::string("/tmp")}) {
    SCOPED_TRACE(base);
    std::string root = base + "/halcyra-power-cut-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    PowerCutModel model(root);
    const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string journal = root + "/journal";
    const int old_fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_EQ(::write(old_fd, "durable", 7), 7);
    model.record(old_fd);
    model.record(dir);
    struct stat old_st {};
    ::fstat(old_fd, &old_st);
    ::close(old_fd);
    ::unlink(journal.c_str());

    const std::string lock = root + "/lock";
    bool reused = false;
    for (int attempt = 0; attempt < 2000 && !reused; ++attempt) {
      const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      struct stat st {};
      ::fstat(fd, &st);
      reused = st.st_ino == old_st.st_ino;
      if (reused) {
        ASSERT_EQ(::write(fd, "unsynced", 8), 8);
      } else {
        ::unlink(lock.c_str());
      }
      ::close(fd);
    }
    if (reused) {
      model.record(dir);  // the new name is durable, its bytes are not
      model.apply();
      EXPECT_TRUE(std::filesystem::exists(lock));
      EXPECT_EQ(contents(lock), "");
      EXPECT_FALSE(std::filesystem::exists(journal));
    } else {
      std::printf("[ note     ] %s gave no freed inode number back in 2000 files\n", base.c_str());
    }
    ::close(dir);
    std::filesystem::remove_all(root);
  }
}

}  // namespace
}  // namespace halcyra::testing
