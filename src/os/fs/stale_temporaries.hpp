// Temporaries and placeholders of managed-home writes left by a run that was killed between creating
// one and renaming or unlinking it. Their names carry the writer's pid, so one whose process no
// longer exists can belong to no write in flight; nothing else ever removes it, and a killed write
// of the agent would leave a full executable copy in the user's folder for good.
#pragma once

#include <optional>
#include <string_view>

#include <sys/types.h>

namespace halcyra::os::fs {

// The pid in ".halcyra-installer.{pid}.{counter}", ".halcyra-installer-remove.{pid}.{counter}" or
// ".halcyra-installer-mkdir.{pid}.{counter}"; none for any other name.
std::optional<pid_t> managed_temp_owner(std::string_view name);

// Unlinks, in the open directory, every regular file named as above whose pid is not this process
// and names no live process, and removes every such directory of a directory's making that is still
// empty. Best effort: a name that cannot be checked or removed is left alone, and the write that
// calls this goes on either way. Names are removed relative to the descriptor and never followed;
// owned by `uid` (or root, before a write handed it over) only.
void remove_stale_temporaries(int dir_fd, uid_t uid);

}  // namespace halcyra::os::fs
