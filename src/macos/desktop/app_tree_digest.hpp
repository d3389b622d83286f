// The "app_tree_v1" digest: one SHA-256 over every path of a bundle in byte order of its relative
// path, with its permission bits, its kind and, for files, its length and bytes. Owners,
// timestamps and extended attributes do not enter it; names, contents, structure and modes do.
// Files are hashed in blocks as they are read, so memory stays flat in the bundle's size.
#pragma once

#include <string>

#include "errors/installer_error.hpp"

namespace halcyra::macos::desktop {

// Validates the tree first (validate_desktop_tree). A file that is no longer the single-link
// regular file the walk saw fails with HostStep "file_read" ("{} is not a regular file",
// "{} is hard-linked", "{} changed while it was read").
Result<std::string> desktop_app_tree_digest(const std::string& root);

}  // namespace halcyra::macos::desktop
