// Internal to the runner: what it asks of the kernel about the command's process group. The
// leader is never reaped here, so neither its pid nor the group id can be reused while a caller
// probes and signals the group.
#pragma once

#include <sys/types.h>

#include <expected>

#include "os/process/failure.hpp"

namespace halcyra::os::process::detail {

// Whether the leader has exited, leaving it unreaped (waitid WEXITED | WNOHANG | WNOWAIT).
// Failure: "process generation probe: {os error}".
std::expected<bool, Failure> leader_exited(pid_t leader);

// Whether a process other than `exclude` is still alive (not a zombie) in group pgrp. Failures:
// "process group generation probe: ...", "... was truncated before proving quiescence",
// "... for pid {pid} returned {n}/136 bytes: ...", "... returned pid {got} for requested pid {pid}".
std::expected<bool, Failure> group_occupied(pid_t pgrp, pid_t exclude);

// Sends sig to every process of group pgrp: true when delivered, false when the group is gone.
// Failure: "process group signal: {os error}".
std::expected<bool, Failure> signal_group(pid_t pgrp, int sig);

}  // namespace halcyra::os::process::detail
