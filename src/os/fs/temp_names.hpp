// Names of the temporary and placeholder files created beside a target: "{prefix}{pid}.{counter}",
// the counter one process-wide atomic fetch-and-increment, so two writers in one process never pick
// the same name and O_EXCL creation never meets our own leftovers. Each kind of file keeps its own
// prefix, which is how a later run recognises a leftover of that kind.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::os::fs {

std::string temp_name(std::string_view prefix);

// ".halcyra-installer.{pid}.{counter}": temporary of a managed-home atomic write.
std::string managed_temp_name();
// ".halcyra-installer-remove.{pid}.{counter}": placeholder of a managed-home removal.
std::string managed_remove_placeholder_name();
// ".halcyra-installer-mkdir.{pid}.{counter}": a directory of the managed home while it is made and
// handed to the user, before it is renamed to its name.
std::string managed_mkdir_temp_name();
// ".private.tmp.{pid}.{counter}": temporary of a private-leaf write.
std::string private_temp_name();

}  // namespace halcyra::os::fs
