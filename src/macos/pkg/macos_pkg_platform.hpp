// The macOS host of a package run: every operation of the install transaction, for the one console
// user the run serves. Everything it changes in the home is reached through the opened home
// (secure filesystem layer), every launchd action goes through that user's launchd domain, and
// every host command is bounded by the transition deadline this platform arms.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "os/host_layout.hpp"
#include "transaction/package_run.hpp"
#include "transaction/predecessors.hpp"

namespace halcyra::macos::pkg {

// The factory the entry point hands to the package run, which calls it with the console user and
// the install/uninstall exclusion generation it holds; `report` receives the best-effort lines of
// the push setup (one line each, newline included).
transaction::PlatformFactory macos_pkg_platform_factory(os::HostLayout layout, transaction::ReportLine report);

}  // namespace halcyra::macos::pkg
