/*
 * Fills a RunPaths in one of two ways, chosen by package_mode. Only the package branch uses the
 * layout and sets the console-user fields, whose presence later makes plan_run supply the macOS
 * platform.
 */
#include "cli/run_paths.hpp"

#include "plan/paths.hpp"
#include "macos/console/console_user.hpp"

namespace halcyra::cli {

Result<RunPaths> resolve_run_paths(const CoreCli& cli, const os::HostLayout& layout) {
  RunPaths paths;
  if (cli.package_mode()) {
    transaction::ConsoleUserIdentity user = TRY(macos::resolve_console_user(layout));
    paths.home = user.home;
    paths.managed_paths = plan::macos_package_paths(user.home, layout);
    paths.console_user_paths = paths.managed_paths;
    // Moved last, because the lines above still read user.home.
    paths.console_user = std::move(user);
    return paths;
  }
  const auto home = plan::resolve_home_dir();
  if (!home) return std::unexpected(InstallerError::io_text("$HOME", "cannot resolve home directory"));
  paths.home = *home;
  paths.managed_paths = plan::macos_managed_paths(*home);
  return paths;
}

}  // namespace halcyra::cli
