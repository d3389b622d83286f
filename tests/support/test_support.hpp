// Helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace halcyra::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything below it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view leaf) const { return path_ + "/" + std::string(leaf); }

 private:
  std::string path_;
};

// Whole contents of a file; fails the test when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// Path of a file under the source tree (tests/fixtures/..., examples/...).
std::string source_path(std::string_view relative);
// Path of a built program under the build tree.
std::string binary_path(std::string_view relative);

}  // namespace halcyra::testing

// Tests that need real ownership changes run only as root (CI is root).
#define HALCYRA_REQUIRE_ROOT()                                               \
  do {                                                                       \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners and modes"; \
  } while (0)
