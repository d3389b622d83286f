// The start-up the loopback test servers share: a listening socket on 127.0.0.1 at a port the kernel
// picks, and the pipe that wakes a server's thread to stop.
#pragma once

#include <cstdint>
#include <utility>

#include "os/sys/unique_fd.hpp"

namespace halcyra::testing {

// A socket listening on 127.0.0.1; `port` receives the port the kernel chose. Throws on failure.
os::sys::UniqueFd loopback_listener(std::uint16_t& port);

// A close-on-exec pipe: {read end, write end}. Throws on failure.
std::pair<os::sys::UniqueFd, os::sys::UniqueFd> wake_pipe();

}  // namespace halcyra::testing
