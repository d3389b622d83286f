// Internal to the runner: starting the command without a shell.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace halcyra::os::process::detail {

// Descriptors that become the child's 0, 1 and 2. Each must be 3 or above, so that placing one
// cannot overwrite another before it is placed.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Spawns program (absolute) with argv = program, args...; the environment is exactly PATH and
// LC_ALL; signal mask empty and every signal at its default action; no other descriptor survives
// into the child; the child leads a new process group (its pid is the group id). Returns the pid or
// the errno of the failure, in which case nothing is left running.
std::expected<pid_t, int> spawn_child(const std::string& program,
                                      const std::vector<std::string>& args, const ChildStdio& io);

}  // namespace halcyra::os::process::detail
