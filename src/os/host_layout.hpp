// Every fixed absolute path of the host, in one place. The product always uses macos(); tests and
// the simulated host use rooted(dir), the same tree under a directory, so that the real code paths
// (ownership checks, modes, exchanges) run unchanged against real files.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::os {

struct HostLayout {
  // Prefix put before every path below; empty for the real host.
  std::string root;

  // Directories.
  std::string private_var_tmp;   // "/private/var/tmp": transaction base root and fence folders
  std::string transaction_base;  // "/private/var/tmp/halcyra-installer-transactions"
  std::string applications;      // "/Applications"
  std::string users;             // "/Users"
  std::string dev_console;       // "/dev/console"
  std::string tmp;               // "/tmp"

  // Host commands, by absolute path.
  std::string launchctl;         // "/bin/launchctl"
  std::string sudo;              // "/usr/bin/sudo"
  std::string env;               // "/usr/bin/env"
  std::string scutil;            // "/usr/sbin/scutil"
  std::string dscl;              // "/usr/bin/dscl"
  std::string codesign;          // "/usr/bin/codesign"
  std::string spctl;             // "/usr/sbin/spctl"
  std::string syspolicy_check;   // "/usr/bin/syspolicy_check"
  std::string xcrun;             // "/usr/bin/xcrun"
  std::string plutil;            // "/usr/bin/plutil"
  std::string ditto;             // "/usr/bin/ditto"
  std::string lsof;              // "/usr/sbin/lsof"
  std::string open;              // "/usr/bin/open": LaunchServices, to open an app as its user does

  static HostLayout macos();
  // The same tree under dir (an absolute directory without a trailing slash).
  static HostLayout rooted(std::string_view dir);

  // An absolute host path under this layout's root, for paths built at run time (a fence folder
  // named by the uninstall contract, a user's home from the directory service).
  std::string host_path(std::string_view absolute) const;
  bool is_rooted() const { return !root.empty(); }
};

}  // namespace halcyra::os
