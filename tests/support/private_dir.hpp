// A test's own directory taken as a PrivateDir of the caller (euid/egid), for code that writes
// private leaves into a transaction or staging directory.
#pragma once

#include <string>

#include "os/fs/private_leaf.hpp"

namespace halcyra::testing {

// Creates `path` (mode 0700) unless it exists, and opens it.
os::fs::PrivateDir private_dir(const std::string& path);

}  // namespace halcyra::testing
