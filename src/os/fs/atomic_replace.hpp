// A durable replace of a plain path, for the hermetic platform only (it never runs in another
// user's home, so no ownership walk is needed): exclusive temporary beside the target, full sync,
// rename over the target, full sync of the directory.
#pragma once

#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/file_copy.hpp"
#include "os/fs/private_leaf.hpp"

namespace halcyra::os::fs {

// Missing ancestors are created (0777 before the umask); an existing target must be a regular
// file (a final symbolic link is not followed and is refused). The file ends 0600, or 0700 when
// executable.
Result<> atomic_replace(std::string_view path, std::string_view bytes, LeafMode mode);
// The same with the whole contents of another open file, copied without holding them in memory.
Result<> atomic_replace(std::string_view path, SourceFile source, LeafMode mode);

}  // namespace halcyra::os::fs
