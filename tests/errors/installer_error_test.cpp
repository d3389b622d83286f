/*
 * Pins down what a caller gets from an InstallerError: the full report text, the exit status, the
 * message and the step label. A table of errors built through the named factories runs through one
 * parameterized test, which compares the whole report, prefix and final newline included. Separate
 * tests cover the conversion of seconds and nanoseconds to milliseconds, which clamps instead of
 * wrapping, and the TRY macro on two small Result functions. Rewording a message or renumbering a
 * status therefore has to be matched here.
 */
#include "errors/installer_error.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace halcyra::errors {
namespace {

struct ReportCase {
  const char* name;
  InstallerError error;
  const char* report;
  int status;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ReportCase.
// Without it a failing case would be shown as a dump of its bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, PrintsTemplateAndMapsStatus) {
  const auto& c = GetParam();
  EXPECT_EQ(report_text(c.error), c.report);
  EXPECT_EQ(c.error.exit_status(), c.status);
}

// Arguments do not always print in the order they are passed: download takes the attempt count
// last, yet the report puts it before the detail. Wrapping an error twice adds nothing to its
// message.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReportTest,
    ::testing::Values(
        ReportCase{"unverified_gate",
                   InstallerError::unverified_manifest("install without --dry-run", "absent"),
                   "halcyra-installer-core: refusing to install without --dry-run: manifest "
                   "signature is absent; a real install requires a manifest that verifies against "
                   "the pinned release key (use --dry-run to preview a plan)\n",
                   4},
        ReportCase{"refused_has_no_prefix",
                   InstallerError::refused("native macos installer execution is not wired; no "
                                           "host changes were made"),
                   "halcyra-installer-core: native macos installer execution is not wired; no "
                   "host changes were made\n",
                   3},
        ReportCase{"nested_keeps_message_but_exits_1",
                   InstallerError::nested(InstallerError::nested(
                       InstallerError::invalid_argument("bad --target"))),
                   "halcyra-installer-core: invalid argument: bad --target\n", 1},
        ReportCase{"restored_but_unhealthy_two_lines",
                   InstallerError::restored_but_unhealthy("agentd exited 78"),
                   "halcyra-installer-core: We restored your previous version, but it still "
                   "can't start. We did not delete your data. Contact Halcyra support for "
                   "recovery.\n[halcyra-installer owner detail] agentd exited 78\n",
                   5},
        ReportCase{"timeout_millis",
                   InstallerError::host_step_timeout("service_bootout_wait",
                                                     saturating_millis(120, 0)),
                   "halcyra-installer-core: macOS package command timed out during "
                   "service_bootout_wait after 120000ms\n",
                   1},
        ReportCase{"download_count_before_detail",
                   InstallerError::download("agentd", "HTTP 503 Service Unavailable", 3),
                   "halcyra-installer-core: download of agentd failed after 3 attempt(s): HTTP "
                   "503 Service Unavailable\n",
                   1},
        ReportCase{"version_compare_refused_input",
                   InstallerError::version_compare("banana", "1.2.3"),
                   "halcyra-installer-core: We couldn't compare the installed Halcyra version "
                   "banana with the signed release 1.2.3. No changes were made.\n",
                   2},
        ReportCase{"embedded_data_is_its_message",
                   InstallerError::embedded_data("supported uninstall contract schema"),
                   "halcyra-installer-core: supported uninstall contract schema\n", 1},
        ReportCase{"io_carries_os_error_number", InstallerError::io("/x", ENOENT),
                   "halcyra-installer-core: i/o error at /x: No such file or directory (os "
                   "error 2)\n",
                   1}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The nanoseconds are cut, not rounded: 1 s and 999'999'999 ns give 1000 + 999 = 1999, not 2000.
// In the second case the multiplication still fits, since max / 1000 * 1000 is 615 below the
// maximum. Adding 999 is what overflows, so the sum needs its own clamp.
TEST(SaturatingMillis, AddsSubSecondAndSaturates) {
  EXPECT_EQ(saturating_millis(1, 999'999'999), 1999u);
  EXPECT_EQ(saturating_millis(std::numeric_limits<std::uint64_t>::max() / 1000, 999'000'000),
            std::numeric_limits<std::uint64_t>::max());
}

// An error without a step answers with an empty string, so callers can ask any kind for its label.
TEST(Step, OnlyStepKindsCarryALabel) {
  EXPECT_EQ(InstallerError::host_step("secure_walk", "x").step(), "secure_walk");
  EXPECT_EQ(InstallerError::transaction_interrupted("download").step(), "download");
  EXPECT_EQ(InstallerError::manifest("x").step(), "");
}

Result<int> half(int v) {
  if (v % 2) return std::unexpected(InstallerError::invalid_argument("odd"));
  return v / 2;
}
// TRY yields the value of the inner call, or returns its error from quarter before the outer half
// runs.
Result<int> quarter(int v) { return half(TRY(half(v))); }

// 8 halves to 4 and then 2. 6 halves to 3, which the outer half refuses as odd, and that error
// reaches the caller with its message unchanged.
TEST(Try, PropagatesFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "invalid argument: odd");
}

}  // namespace
}  // namespace halcyra::errors
