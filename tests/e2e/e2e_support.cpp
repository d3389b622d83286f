/*
 * Writes launchd property lists for the simulated host and reads back what came of them, from
 * launchctl's printed text or from /proc. The XML built from a JobPlist goes to disk under the
 * console user's home, and the returned path is what tests hand to launchctl bootstrap. Nothing is
 * remembered between calls, so a test waiting for a change has to ask again, usually by polling.
 * Two further helpers serve installer runs: one makes a launchctl call fail, the other compares
 * the installer's log with the finished run.
 */
#include "e2e_support.hpp"

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace halcyra::testing::e2e {

std::string plist_text(const JobPlist& job) {
  std::string t =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n";
  t += "<key>Label</key><string>" + job.label + "</string>\n<key>ProgramArguments</key><array>";
  for (const auto& a : job.arguments) t += "<string>" + a + "</string>";
  t += "</array>\n";
  if (!job.environment.empty()) {
    t += "<key>EnvironmentVariables</key><dict>";
    for (const auto& [k, v] : job.environment) t += "<key>" + k + "</key><string>" + v + "</string>";
    t += "</dict>\n";
  }
  // Both switches are written even when false, so the file states them outright; the environment
  // and log keys are left out when empty.
  t += std::string("<key>RunAtLoad</key>") + (job.run_at_load ? "<true/>" : "<false/>") + "<key>KeepAlive</key>" +
       (job.keep_alive ? "<true/>" : "<false/>") + "\n";
  if (!job.log_path.empty()) {
    t += "<key>StandardOutPath</key><string>" + job.log_path + "</string><key>StandardErrorPath</key><string>" +
         job.log_path + "</string>\n";
  }
  t += "</dict></plist>\n";
  return t;
}

std::string install_agent_plist(const SimulatedHost& host, const JobPlist& job) {
  const auto& user = host.console_user();
  const std::string home = host.home(user.name);
  // Parent comes before child because mkdir creates one level only. A folder that already exists
  // makes mkdir fail harmlessly, and chown then sets its owner either way.
  for (const char* dir : {"/Library", "/Library/LaunchAgents"}) {
    const std::string d = home + dir;
    ::mkdir(d.c_str(), 0755);
    EXPECT_EQ(::chown(d.c_str(), user.uid, user.gid), 0);
  }
  const std::string path = home + "/Library/LaunchAgents/" + job.label + ".plist";
  write_file(path, plist_text(job), 0644);
  EXPECT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
  return path;
}

std::string print_field(const std::string& print_output, const std::string& key) {
  std::istringstream in(print_output);
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const std::string trimmed = line.substr(start);
    // With key "state", the line "state = running" matches and the cut at 5 + 3 = 8 leaves
    // "running". Matching from the line's start keeps "pid" from hitting a line such as "last pid
    // = 7".
    if (trimmed.starts_with(key + " = ")) return trimmed.substr(key.size() + 3);
  }
  return {};
}

long process_uid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The line lists real, effective, saved and file system uid; stol skips the tab and stops
    // after the first, the real one.
    if (line.starts_with("Uid:")) return std::stol(line.substr(4));
  }
  return -1;
}

bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name sits in parentheses and may itself contain ")", so the search runs from the
  // end. In "12 (sleep) S 1" the state letter is two past it. A zombie counts as dead, and a
  // vanished process gives empty text and so false.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The limit can run out during the sleep, so the condition gets one last look; even a zero limit
  // checks it once.
  return done();
}

void fail_the_launch(SimulatedHost& host, bool desktop_running) {
  host.misbehave_calls("launchctl-list", desktop_running ? 1 : 0, 1000, 1, "", "injected failure");
}

void expect_logged_end(const SimulatedHost& host, const HostRun& run) {
  std::istringstream lines(read_file(host.path("/Library/Logs/Halcyra/installer.log")));
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  // Guards front() and back() and makes them different records. A failed ASSERT leaves only this
  // helper, so the calling test goes on.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front()["event"], "run_start");
  const nlohmann::json& end = records.back();
  EXPECT_EQ(end["event"], "run_end");
  EXPECT_EQ(end["status"], run.status);
  if (run.status == 0) {
    EXPECT_EQ(end["outcome"], "succeeded");
    return;
  }
  const std::string prefix = "halcyra-installer-core: ";
  const std::string printed = run.err.substr(run.err.rfind(prefix) + prefix.size());
  EXPECT_EQ(end["message"].get<std::string>() + "\n", printed.substr(0, printed.find('\n') + 1));
  EXPECT_FALSE(end["reason"].get<std::string>().empty());
  const std::string during = "failed during ";
  if (const auto at = printed.find(during); at != std::string::npos && end["reason"] == "host_step") {
    // "failed during free_space: not enough" gives "free_space": the cut starts 14 characters
    // after the phrase begins and ends before the next colon.
    const std::string step = printed.substr(at + during.size(), printed.find(':', at) - at - during.size());
    EXPECT_EQ(end["step"], step);
  }
}

}  // namespace halcyra::testing::e2e
