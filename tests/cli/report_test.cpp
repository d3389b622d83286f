/*
 * Checks how an InstallerError becomes a finished run: failure() must choose the exit status and
 * put the whole report into a single write on descriptor 2. Each table row pairs an error with its
 * status and exact text.
 */
#include <gtest/gtest.h>

#include "cli/run.hpp"

namespace halcyra::cli {
namespace {

struct ReportCase {
  InstallerError error;
  int status;
  // The full expected text, final newline included; it may span several lines.
  std::string lines;
};

class FailureReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FailureReport, IsPrintedOnceOnStandardErrorWithTheKindStatus) {
  const RunOutput out = failure(GetParam().error);
  EXPECT_EQ(out.status, GetParam().status);
  // Fatal on a mismatch, because the next checks index writes[0].
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0].fd, 2);
  EXPECT_EQ(out.writes[0].text, GetParam().lines);
}

// The restored_but_unhealthy row expects two lines with status 5, yet still one write. The nested
// row wraps an invalid argument twice and expects the inner message with a single prefix.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureReport,
    ::testing::Values(
        ReportCase{InstallerError::refused("native macos installer execution is not wired; no host changes were made"),
                   3, "halcyra-installer-core: native macos installer execution is not wired; no host changes were made\n"},
        // Nesting keeps the message but always ends the run with 1, however deep.
        ReportCase{InstallerError::nested(InstallerError::nested(InstallerError::invalid_argument("x"))), 1,
                   "halcyra-installer-core: invalid argument: x\n"},
        ReportCase{InstallerError::restored_but_unhealthy("launchd job ai.halcyra.agentd exited 78"), 5,
                   "halcyra-installer-core: We restored your previous version, but it still can't start. We did not "
                   "delete your data. Contact Halcyra support for recovery.\n"
                   "[halcyra-installer owner detail] launchd job ai.halcyra.agentd exited 78\n"},
        ReportCase{InstallerError::host_step_timeout("service_bootout_wait", 120000), 1,
                   "halcyra-installer-core: macOS package command timed out during service_bootout_wait after "
                   "120000ms\n"}));

}  // namespace
}  // namespace halcyra::cli
