// Small helpers of the end-to-end tests: property lists as the product and launchd know them, and
// facts about live processes read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/simulated_host.hpp"

namespace halcyra::testing::e2e {

struct JobPlist {
  std::string label;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  bool run_at_load = true;
  bool keep_alive = false;
  std::string log_path;
};
std::string plist_text(const JobPlist& job);

// Writes the plist into the console user's Library/LaunchAgents, owned by that user, mode 0644.
std::string install_agent_plist(const SimulatedHost& host, const JobPlist& job);

// The value of the first "key = value" line of `launchctl print` output (trimmed), or "".
std::string print_field(const std::string& print_output, const std::string& key);

// Real uid of a live process, from /proc; -1 when gone.
long process_uid(pid_t pid);
bool process_alive(pid_t pid);

// Polls `done` every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Makes the package run's launch step fail after the exchange: launchd will not list the user's jobs
// when the launch purges its earlier launch jobs. With an earlier Desktop running, the run lists them
// once before that (to see whether a job keeps that Desktop alive), and that listing is left alone.
// Undone by host.clear_scenario("launchctl-list").
void fail_the_launch(SimulatedHost& host, bool desktop_running);

// The run's own log ends with the record of its end: how it ended, and for a failure the error the
// run printed, its reason code and its step.
void expect_logged_end(const SimulatedHost& host, const HostRun& run);

}  // namespace halcyra::testing::e2e
