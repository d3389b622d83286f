// The simulated host's parser probe runs the Desktop readers of outside bytes exactly as the
// product does: the archive's directory check, the provisional launch receipt and Gatekeeper's verdict.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>

#include "os/process/bounded_command.hpp"
#include "support/simulated_host.hpp"
#include "support/test_support.hpp"

namespace halcyra::testing {
namespace {

// Builds a minimal bundle archive, one folder and one five-byte file, and returns the bytes of the
// finished zip so that the caller can also cut them short.
std::string small_archive(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  zip_dir_add(za, "Halcyra.app", 0);
  // The final 0 of zip_source_buffer leaves the buffer with the caller. libzip reads it only at
  // zip_close, so it must live until then, as a string literal does.
  zip_file_add(za, "Halcyra.app/Contents/Info.plist", zip_source_buffer(za, "plist", 5, 0), 0);
  // zip_close is what writes the archive to disk, so the file can be read only after it.
  EXPECT_EQ(zip_close(za), 0);
  return read_file(path);
}

TEST(DesktopParserProbe, ReportsWhatTheProductReads) {
  TempDir dir;
  const std::string archive = small_archive(dir / "built.zip");
  const std::string generation(64, 'a');
  // Here pid is set while start_identity is null, so the reader must accept one without the other.
  const std::string receipt = R"({"transaction_generation":")" + generation +
                              R"(","job_identity":"ai.halcyra.desktop.install-launch.)" + generation +
                              R"(","pid":4242,"start_identity":null,"executable_path":"/Applications/Halcyra.app/Contents/MacOS/Halcyra","bundle_identifier":"ai.halcyra.desktop"})";
  struct Row {
    const char* kind;
    std::string input;
    int status;
    std::string out;  // exact on success; a part of the "error: " line otherwise
  };
  // A zip ends with an end record of at least 22 bytes, so dropping 10 leaves it incomplete. The
  // bundle that spctl does not accept still has status 0: a negative verdict is a result, not a
  // failure to read.
  const Row rows[] = {
      {"desktop-archive", archive, 0, "accepted\n"},
      {"desktop-archive", archive.substr(0, archive.size() - 10), 1, "desktop_archive_validation: archive: "},
      {"desktop-provisional-receipt", receipt, 0,
       "generation=" + generation + " job=ai.halcyra.desktop.install-launch." + generation +
           " pid=4242 start=null executable=/Applications/Halcyra.app/Contents/MacOS/Halcyra"
           " bundle=ai.halcyra.desktop\n"},
      {"desktop-provisional-receipt", receipt.substr(0, receipt.size() - 1) + R"(,"extra":1})", 1,
       "invalid durable provisional receipt: "},
      {"spctl-assess", read_file(source_path("tests/fixtures/macos/spctl-assess-notarized.txt")), 0,
       "source=Notarized Developer ID\n"},
      {"spctl-assess", read_file(source_path("tests/fixtures/macos/spctl-assess.txt")), 0, "not accepted\n"},
  };
  for (const Row& row : rows) {
    // The probe takes a path, so each row's bytes go through the same file, rewritten before every
    // run.
    write_file(dir / "input", row.input, 0600);
    auto run = os::process::run_with_timeout("probe", SimulatedHost::testhost_binary(),
                                                   {"probe", row.kind, dir / "input"}, std::nullopt,
                                                   std::chrono::seconds(120));
    // Stops the test when no result came back, because the checks below dereference run.
    ASSERT_TRUE(run.has_value()) << row.kind;
    EXPECT_EQ(run->exit_code(), row.status) << row.kind << ": " << run->stdout_bytes << run->stderr_bytes;
    // Failures are reported on stdout as well. Only the prefix and a part of the message are fixed
    // there, while a success must match to the last newline.
    if (row.status != 0) {
      EXPECT_TRUE(run->stdout_bytes.starts_with("error: ")) << row.kind << ": " << run->stdout_bytes;
      EXPECT_NE(run->stdout_bytes.find(row.out), std::string::npos) << row.kind << ": " << run->stdout_bytes;
    } else {
      EXPECT_EQ(run->stdout_bytes, row.out) << row.kind;
    }
  }
}

}  // namespace
}  // namespace halcyra::testing
