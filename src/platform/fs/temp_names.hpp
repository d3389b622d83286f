// Names of the temporary and placeholder files that the layer creates beside a target. Each name
// carries the process id and a process-wide counter taken with an atomic fetch-and-increment, so
// two writers in one process never pick the same name and O_EXCL creation never meets our own
// leftovers.
#pragma once

#include <string>

namespace halcyra::platform::fs {

// ".halcyra-installer.{pid}.{counter}": temporary of a managed-home atomic write.
std::string managed_temp_name();
// ".halcyra-installer-remove.{pid}.{counter}": placeholder of a managed-home removal. Shares its
// counter with managed_temp_name().
std::string managed_remove_placeholder_name();
// ".private.tmp.{pid}.{counter}": temporary of a private-leaf write; a counter of its own.
std::string private_temp_name();

}  // namespace halcyra::platform::fs
