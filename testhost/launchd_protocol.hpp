// The wire between the launchctl stand-in and the launchd supervisor: one JSON request line with the
// verb's arguments over the host's Unix socket (the caller's ids come from the socket itself), one
// JSON answer with the exit status and both streams.
#pragma once

#include <string>
#include <vector>

#include "host_env.hpp"

namespace halcyra::testhost {

struct ToolResult {
  int exit = 0;
  std::string out;
  std::string err;
};

std::string launchd_socket_path(const HostEnv& env);
// Sends one verb to the supervisor; an unreachable supervisor is exit 1 with a reason.
ToolResult launchd_request(const HostEnv& env, const std::vector<std::string>& args);

// The supervisor's main loop; returns when SIGTERM or SIGINT arrives, after ending every job.
int run_launchd(const HostEnv& env);

}  // namespace halcyra::testhost
