// Listing an open directory: the one place that holds a DIR stream.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "os/sys/syscalls.hpp"

namespace halcyra::os::fs {

// The names in the directory open at `dir_fd`, without "." and "..", in the order the directory
// gives them, at most `max_names` of them. The stream reads a duplicate of the descriptor rewound
// to the start (a duplicate shares its offset, which an earlier listing may have left at the end);
// the caller's descriptor stays open and the stream is closed on every path. The error is the errno
// of the duplicate, the open, a read or the close.
sys::SysResult<std::vector<std::string>> list_dir_at(int dir_fd,
                                                     std::size_t max_names = std::numeric_limits<std::size_t>::max());

}  // namespace halcyra::os::fs
