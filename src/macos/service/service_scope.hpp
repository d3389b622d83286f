// What the agent service operations share: the console user's launchd domain, the opened home
// through which every managed path is resolved, and the run's durable-write-failed flag (set by any
// failed marker write, read by the rollback of the same run).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "os/fs/managed_root.hpp"
#include "macos/console/console_command.hpp"

namespace halcyra::macos {

struct ServiceScope {
  ConsoleDomain domain;
  const os::fs::ManagedRoot& home;
  bool& durable_write_failed;
  // Receives the run's informational lines (a user's object moved aside); none: they are dropped.
  std::function<void(std::string_view)> report = {};

  std::string agentd_path() const { return home.path + "/.local/bin/halcyra-agentd"; }
  std::string plist_path() const { return home.path + "/Library/LaunchAgents/ai.halcyra.agentd.plist"; }
  std::string roster_path() const { return home.path + "/.halcyra/wisps.json"; }
  std::string archive_dir() const { return home.path + "/.halcyra/legacy-runtime-archives"; }
};

}  // namespace halcyra::macos
