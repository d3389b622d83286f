// The package run's log: every record one line of valid JSON, the files bounded however many runs
// append, no secret in any text, and no log at all where someone other than root could redirect it.
#include "os/sys/run_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "support/test_support.hpp"

namespace halcyra::testing {
namespace {

using os::sys::run_log;
using os::sys::run_log_active;
using os::sys::run_log_close;
using os::sys::run_log_open;

TEST(RunLog, RedactsCredentialsAndNamedSecretsAndBoundsTheText) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET https://alice:s3cret@cdn.example/agentd", "GET https://REDACTED@cdn.example/agentd"},
      {"proxy http://user@10.0.0.1:3128 refused", "proxy http://REDACTED@10.0.0.1:3128 refused"},
      {"https://cdn.example/a?token=abc&x=1", "https://cdn.example/a?token=REDACTED&x=1"},
      {"Authorization: Bearer eyJhbGciOi", "Authorization: Bearer REDACTED"},
      {"PASSWORD = hunter2, next", "PASSWORD = REDACTED, next"},
      {"api_key:\"k-123\" next", "api_key:\"REDACTED\" next"},
      {"secret:", "secret:"},
      {"launchctl bootstrap gui/501 /Users/a/Library/LaunchAgents/x.plist", "launchctl bootstrap gui/501 "
                                                                          "/Users/a/Library/LaunchAgents/x.plist"},
      {"the tokens of the keychain", "the tokens of the keychain"},
  };
  for (const auto& c : cases) EXPECT_EQ(os::sys::redact_for_log(c.in), c.out) << c.in;
  EXPECT_EQ(os::sys::redact_for_log(std::string(100000, 'x')).size(), os::sys::kMaxRunLogText);
}

std::vector<std::string> log_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RunLog, ThousandsOfRecordsStayValidLinesWithinThreeBoundedFiles) {
  HALCYRA_REQUIRE_ROOT();
  TempDir root;
  ::chmod(root.path().c_str(), 0755);
  constexpr std::uint64_t kBound = 16 * 1024;
  run_log_open(root.path(), "/Library/Logs/Halcyra", kBound);
  ASSERT_TRUE(run_log_active());
  for (int i = 0; i < 3000; ++i) {
    run_log("host_command", {{"step", "desktop_codesign"}, {"stderr", "line \"quoted\"\n\x01 \xff end"}},
            {{"exit", i}}, i % 500 == 0);
  }
  run_log("run_end", {{"outcome", "failed"}, {"reason", "host_step"}}, {{"status", 1}}, true);
  run_log_close();
  EXPECT_FALSE(run_log_active());

  const std::string dir = root / "Library/Logs/Halcyra";
  EXPECT_EQ(log_files(dir), (std::vector<std::string>{"installer.log", "installer.log.1", "installer.log.2"}));
  for (const std::string& name : log_files(dir)) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_size), kBound) << name;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    std::istringstream lines(read_file(dir + "/" + name));
    for (std::string line; std::getline(lines, line);) {
      const auto record = nlohmann::json::parse(line);  // throws, failing the test, on a broken line
      EXPECT_TRUE(record.contains("time") && record.contains("pid") && record.contains("event"));
    }
  }
  std::istringstream current(read_file(dir + "/installer.log"));
  std::string last;
  for (std::string line; std::getline(current, line);) last = line;
  const auto end = nlohmann::json::parse(last);
  EXPECT_EQ(end["event"], "run_end");
  EXPECT_EQ(end["reason"], "host_step");
  EXPECT_EQ(end["status"], 1);
}

// A folder on the way that is a link, or that another account may write, and a log file with a
// second name: root writes no log there (and the run goes on regardless).
TEST(RunLog, NoLogWhereAnotherAccountCouldRedirectIt) {
  HALCYRA_REQUIRE_ROOT();
  const auto opened = [](const std::function<void(const std::string&)>& arrange) {
    TempDir root;
    ::chmod(root.path().c_str(), 0755);
    arrange(root.path());
    run_log_open(root.path(), "/Library/Logs/Halcyra", 4096);
    const bool active = run_log_active();
    run_log("run_start", {});
    run_log_close();
    return active;
  };
  EXPECT_TRUE(opened([](const std::string&) {}));
  EXPECT_FALSE(opened([](const std::string& r) {
    std::filesystem::create_directories(r + "/elsewhere");
    std::filesystem::create_directories(r + "/Library");
    std::filesystem::create_directory_symlink(r + "/elsewhere", r + "/Library/Logs");
  }));
  EXPECT_FALSE(opened([](const std::string& r) {
    std::filesystem::create_directories(r + "/Library/Logs");
    ::chmod((r + "/Library/Logs").c_str(), 0777);
  }));
  EXPECT_FALSE(opened([](const std::string& r) {
    std::filesystem::create_directories(r + "/Library/Logs/Halcyra");
    ::chown((r + "/Library/Logs/Halcyra").c_str(), 5501, 5020);
  }));
  EXPECT_FALSE(opened([](const std::string& r) {
    std::filesystem::create_directories(r + "/Library/Logs/Halcyra");
    write_file(r + "/victim", "root's file\n");
    ::link((r + "/victim").c_str(), (r + "/Library/Logs/Halcyra/installer.log").c_str());
  }));
}

}  // namespace
}  // namespace halcyra::testing
