// Whose managed paths a run works on. A package run installs for the user logged in at the console:
// the paths are that user's, with the Desktop app in the layout's /Applications, and a failure to
// tell who that user is ends the run before anything changes. Every other run plans for the
// invoking user's own home.
#pragma once

#include <optional>

#include "cli/options.hpp"
#include "errors/installer_error.hpp"
#include "plan/plan.hpp"
#include "os/host_layout.hpp"
#include "transaction/package_run.hpp"

namespace halcyra::cli {

struct RunPaths {
  // The home the managed paths are under: the console user's in package mode, else the invoker's.
  std::string home;
  plan::ManagedPaths managed_paths;
  // Package mode: the console user and the same paths once more as theirs.
  std::optional<transaction::ConsoleUserIdentity> console_user;
  std::optional<plan::ManagedPaths> console_user_paths;
};

// Package mode: the console user's paths, or the resolution's ConsoleUser error. Otherwise the
// invoking user's home (HOME, then the user database), or Io ("$HOME", "cannot resolve home
// directory").
Result<RunPaths> resolve_run_paths(const CoreCli& cli, const os::HostLayout& layout);

}  // namespace halcyra::cli
