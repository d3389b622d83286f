// One service operation's world for the tests: the simulated Mac, the opened home, the
// transaction's backup directory, the run's durable-write-failed flag and a stepped clock.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "os/fs/managed_root.hpp"
#include "macos/service/launch_agent_service.hpp"
#include "macos/launchd/launchctl.hpp"
#include "macos/service/service_scope.hpp"
#include "service_host.hpp"
#include "support/private_dir.hpp"

namespace halcyra::testing {

using macos::OldPlist;
using macos::ServiceScope;
namespace fs = os::fs;

// The step's own text (HostStep), else the message.
inline std::string detail(const InstallerError& e) {
  if (const auto* step = e.as<errors::kinds::HostStep>()) return step->detail;
  return e.message();
}

// One install's world: the host, the opened home, the transaction's backup directory.
struct Rig {
  ServiceHost host;
  testing::TempDir tx;
  fs::PrivateDir dir = testing::private_dir(tx / "backup");
  fs::ManagedRoot home;
  bool durable_write_failed = false;
  SteppedClock clock;
  std::optional<ServiceScope> scope_;

  Rig() {
    auto root = fs::secure_root(host.user().home, ServiceHost::kUid, ServiceHost::kGid);
    EXPECT_TRUE(root) << root.error().message();
    home = std::move(*root);
    scope_.emplace(ServiceScope{host.domain(clock), home, durable_write_failed});
  }
  const ServiceScope& scope() const { return *scope_; }
  std::string plist() const { return host.user().home + "/Library/LaunchAgents/ai.halcyra.agentd.plist"; }
  // The old agent's definition: the shared daemon, loaded without being started.
  std::string old_plist() const {
    testing::e2e::JobPlist job;
    job.label = std::string(macos::kAgentLabel);
    job.arguments = {host.agentd(), "serve"};
    job.run_at_load = false;
    return testing::e2e::plist_text(job);
  }

  // The old agent as the user had it: its plist in that mode, launchd knowing the label (from that
  // plist, else from a definition of its own), and the label's enablement.
  void old_agent(std::optional<mode_t> plist_mode, bool loaded, bool disabled) {
    const std::string target = "gui/5501/" + std::string(macos::kAgentLabel);
    if (plist_mode) {
      const std::string agents = host.user().home + "/Library/LaunchAgents";
      std::filesystem::create_directories(agents);
      ::chown((host.user().home + "/Library").c_str(), ServiceHost::kUid, ServiceHost::kGid);
      ::chown(agents.c_str(), ServiceHost::kUid, ServiceHost::kGid);
      ::chmod(agents.c_str(), 0755);
      testing::write_file(plist(), old_plist(), *plist_mode);
      ::chown(plist().c_str(), ServiceHost::kUid, ServiceHost::kGid);
      ::chmod(plist().c_str(), *plist_mode);
    }
    if (loaded) {
      // launchd loads no disabled label: the user enabled it first
      if (host.disabled(macos::kAgentLabel)) host.launchctl({"enable", target});
      if (plist_mode) {
        host.bootstrap(plist());
      } else {
        host.load(macos::kAgentLabel);
      }
    }
    if (disabled) host.launchctl({"disable", target});
  }
  void marker(std::string_view name, std::string_view content) {
    ASSERT_TRUE(fs::private_leaf_write(dir, name, content, fs::LeafMode::data));
  }
  bool has(std::string_view name) { return *fs::private_leaf_exists(dir, name); }
  std::vector<std::string> leaves() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tx / "backup")) out.push_back(e.path().filename());
    std::ranges::sort(out);
    return out;
  }
  // The verbs of the launchctl calls the code under test made that change launchd state.
  std::vector<std::string> mutations() const {
    std::vector<std::string> out;
    for (const auto& line : host.calls("launchctl ")) {
      if (!line.starts_with("launchctl print")) out.push_back(line.substr(10, line.find(' ', 10) - 10));
    }
    return out;
  }
  Result<> install() { return macos::service_install(scope(), host.agentd(), dir); }
  Result<> rollback() { return macos::service_rollback(scope(), host.agentd(), dir); }
};


}  // namespace halcyra::testing
