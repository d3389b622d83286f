// The console user swaps their ~/.local/bin/halcyra-agentd for something else at the moment the
// Wisp's own job is bootstrapped, just before root hashes the binary the job runs: a FIFO (whose
// blocking open once held the root run until it was killed), a link, a hard link, a 4 TiB sparse
// file (hours of hashing). Each run must end promptly with the home reader's error, the next run
// must end promptly too, and once the user has taken their object away, a run must finish.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "whole/whole_host.hpp"

namespace halcyra::testing::whole {
namespace {

// Far below what a blocked open or hours of hashing would take, far above a run's own time here.
constexpr int kPrompt = 150;

struct Swap {
  const char* what;
  const char* script;  // {agentd} is the binary's path; run as root, leaving the user's objects
  const char* error;   // in the run's message
  const char* undo;    // what the user runs afterwards to take their object away
  bool moved_aside;    // the rollback finds the user's object at the name and moves it aside
};

const Swap kSwaps[] = {
    {"fifo",
     "mkfifo -m 0755 {agentd}.user && chown 5501:5020 {agentd}.user && mv -f {agentd}.user {agentd}",
     "is not an expected single-link 5501:5020 file", "rm -f {agentd}.foreign-uid*", true},
    {"symlink",
     "cp -p {agentd} {agentd}.real && ln -s {agentd}.real {agentd}.user && chown -h 5501:5020 {agentd}.user && "
     "mv -f {agentd}.user {agentd}",
     "Too many levels of symbolic links", "rm -f {agentd}.real {agentd}.foreign-uid*", true},
    {"hard link", "ln {agentd} {agentd}.second", "is not an expected single-link 5501:5020 file",
     "rm -f {agentd}.second", true},
    {"sparse 4 TiB", "truncate -s 4T {agentd}", "more than the 536870912 bytes allowed", "rm -f {agentd}", false},
};

std::string with_agentd(std::string s, const std::string& agentd) {
  for (auto at = s.find("{agentd}"); at != std::string::npos; at = s.find("{agentd}")) s.replace(at, 8, agentd);
  return s;
}

void PrintTo(const Swap& s, std::ostream* os) { *os << s.what; }

class AgentdSwapped : public ::testing::TestWithParam<Swap> {};

TEST_P(AgentdSwapped, RunEndsPromptlyAndTheMacStaysFinishable) {
  HALCYRA_REQUIRE_ROOT();
  const Swap& swap = GetParam();
  ReleaseFixture release;
  SimulatedHost host;
  host.scenario("launchd-throttle-seconds", "0");
  const AdoptedWispMac mac = plant_adopted_wisp(host, read_file(release.agentd_path()));
  const HostRun boot = host.launchctl_as_console({"bootstrap", "gui/5501", mac.plist});
  ASSERT_EQ(boot.status, 0) << boot.err;
  const std::string agentd = host.home("alice") + "/.local/bin/halcyra-agentd";
  // launchctl runs as the user, who cannot remove the root-owned setting: a marker of their own
  // keeps the swap to one, the first bootstrap of the run.
  const std::string marker = host.home("alice") + "/.swapped";
  const nlohmann::json hook = {
      {"run", {"/bin/sh", "-c", "[ -e " + marker + " ] || { touch " + marker + " && " + with_agentd(swap.script, agentd) + "; }"}},
      {"once", true}};
  host.scenario("launchctl-bootstrap", hook.dump());

  const auto started = std::chrono::steady_clock::now();
  const HostRun run = host.run_installer(package_run(release.manifest_path()), {}, kPrompt);
  EXPECT_FALSE(run.timed_out) << "the run did not end within " << kPrompt << " s";
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find(swap.error), std::string::npos) << run.err;
  // The rollback puts the user's earlier agentd back whatever they left at its name: their object is
  // moved aside under a name recording its owner, and said so, never a reason for a stuck Mac.
  EXPECT_EQ(run.err.find("rollback failed"), std::string::npos) << run.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(agentd)) &&
              read_file(agentd) == read_file(release.agentd_path()))
      << "the earlier agentd is not back";
  if (swap.moved_aside) {
    EXPECT_NE(run.err.find("halcyra-installer-core: moved aside " + agentd + ", which belongs to uid 5501"),
              std::string::npos)
        << run.err;
    bool aside = false;
    for (const auto& e : std::filesystem::directory_iterator(host.home("alice") + "/.local/bin")) {
      aside = aside || e.path().filename().string().starts_with("halcyra-agentd.foreign-uid5501-ino");
    }
    EXPECT_TRUE(aside) << "the user's object is not kept beside it";
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  RecordProperty("first_run_seconds", static_cast<int>(seconds.count()));
  host.clear_scenario("launchctl-bootstrap");

  // The next run, with the user's object still there, ends promptly as well.
  const HostRun next = host.run_installer(package_run(release.manifest_path()), {}, kPrompt);
  EXPECT_FALSE(next.timed_out);
  std::cout << "[ " << swap.what << " ] first run: " << run.status << " " << run.err << "[ " << swap.what
            << " ] next run: " << next.status << " " << next.err;

  // The user takes their object away: a run then finishes the install.
  const HostRun undo = run_process({"/bin/sh", "-c", with_agentd(swap.undo, agentd)}, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(undo.status, 0) << undo.err;
  HostRun last = host.run_installer(package_run(release.manifest_path()), {}, kPrompt);
  if (last.status != 0) {
    const HostRun recovered = host.run_installer(recovery_run(release.manifest_path()), {}, kPrompt);
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    last = host.run_installer(package_run(release.manifest_path()), {}, kPrompt);
  }
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(settle(host), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(UserSwaps, AgentdSwapped, ::testing::ValuesIn(kSwaps),
                         [](const ::testing::TestParamInfo<Swap>& p) {
                           std::string name = p.param.what;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace halcyra::testing::whole
