// Who the one logged-in graphical user is. The package postinstall runs as root with no notion of
// the user it serves; the installer asks three independent sources (the dynamic store through
// scutil, the owner of the console device, the directory service through dscl), checks them
// against each other and refuses to guess.
#pragma once

#include "errors/installer_error.hpp"
#include "os/host_layout.hpp"
#include "transaction/package_run.hpp"

namespace halcyra::macos {

using transaction::ConsoleUserIdentity;

// The console user, or a ConsoleUser error whose code names the first check that failed. Runs
// scutil and dscl of the layout (2 s each) and examines the layout's console device and the home.
//
// The directory service records the home as a path on this machine: it must be exactly the
// layout's "/Users/{name}" ("/Users/{name}" on the real host, under the root of a rooted one).
//
// The name and uid checks come before the console device and the directory service are consulted:
// at the login window the store names "loginwindow", which has no directory record, so checking
// later would report a dscl failure instead of the disallowed user; and a name that is not an
// installable short name is never put into a directory-service path.
Result<ConsoleUserIdentity> resolve_console_user(const os::HostLayout& layout);

}  // namespace halcyra::macos
