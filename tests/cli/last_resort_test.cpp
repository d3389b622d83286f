// Whatever the inputs, the program ends with its one-line report and a status, never an abort.
#include <gtest/gtest.h>

#include <string>

#include "program_runner.hpp"
#include "support/test_support.hpp"

namespace halcyra::testing {
namespace {

// A manifest just under the size bound whose seven million array elements need far more memory
// than the run is allowed: the allocator fails inside the JSON reader.
TEST(LastResort, AllocationFailureIsOneLineAndStatusOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit allows";
#endif
  TempDir dir;
  std::string manifest = R"({"latest_version": "1.0", "x": [)";
  for (int i = 0; i < 7'000'000; ++i) manifest += i == 0 ? "0" : ",0";
  manifest += "]}";
  write_file(dir / "huge.json", manifest);
  ProgramInput input;
  input.args = {"--manifest-file", dir / "huge.json", "--dry-run"};
  input.env = {"HOME=" + dir.path()};
  input.address_space_bytes = 100ul << 20;
  const ProgramRun r = run_installer(input);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "halcyra-installer-core: internal error: std::bad_alloc\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace halcyra::testing
