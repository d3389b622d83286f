/*
 * Derives every path by putting one root string in front of a fixed absolute path; the real host
 * is simply the case of an empty root.
 */
#include "os/host_layout.hpp"

namespace halcyra::os {

HostLayout HostLayout::macos() { return rooted(""); }

HostLayout HostLayout::rooted(std::string_view dir) {
  HostLayout l;
  // The root must be final before the first path is built below. "/t/h/" is trimmed to "/t/h",
  // giving "/t/h/Users", and "/" shrinks to empty, the same layout as macos().
  l.root = std::string(dir);
  while (!l.root.empty() && l.root.back() == '/') l.root.pop_back();
  auto p = [&](std::string_view abs) { return l.host_path(abs); };
  l.private_var_tmp = p("/private/var/tmp");
  l.transaction_base = p("/private/var/tmp/halcyra-installer-transactions");
  l.applications = p("/Applications");
  l.users = p("/Users");
  l.dev_console = p("/dev/console");
  l.tmp = p("/tmp");
  l.launchctl = p("/bin/launchctl");
  l.sudo = p("/usr/bin/sudo");
  l.env = p("/usr/bin/env");
  l.scutil = p("/usr/sbin/scutil");
  l.dscl = p("/usr/bin/dscl");
  l.codesign = p("/usr/bin/codesign");
  l.spctl = p("/usr/sbin/spctl");
  l.syspolicy_check = p("/usr/bin/syspolicy_check");
  l.xcrun = p("/usr/bin/xcrun");
  l.plutil = p("/usr/bin/plutil");
  l.ditto = p("/usr/bin/ditto");
  l.lsof = p("/usr/sbin/lsof");
  l.open = p("/usr/bin/open");
  return l;
}

std::string HostLayout::host_path(std::string_view absolute) const {
  // Plain concatenation: the argument must bring its own leading slash, and a path already under
  // the root would be prefixed twice.
  std::string out = root;
  out += absolute;
  return out;
}

}  // namespace halcyra::os
