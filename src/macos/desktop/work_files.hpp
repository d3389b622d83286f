// Files created inside a Desktop work directory: exclusive, root-only, copied file to file (inside
// the kernel where the system can) so that an archive of any size passes through without being
// held in memory.
#pragma once

#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/sys/unique_fd.hpp"

namespace halcyra::macos::desktop {

// A new 0600 file `name` in dir_fd holding the whole contents of the regular file behind `source`
// (from its start; its offset is not moved). Io at `source_path` or `path`, whichever failed.
Result<> copy_new_file(int dir_fd, std::string_view name, const std::string& path, int source,
                       const std::string& source_path);

// Opens a file the work directory received from a tool, for reading: it must be a regular file
// (HostStep "file_read" "{} is not a regular file") with one link ("{} is hard-linked").
Result<os::sys::UniqueFd> open_tool_output(int dir_fd, std::string_view name, const std::string& path);

}  // namespace halcyra::macos::desktop
