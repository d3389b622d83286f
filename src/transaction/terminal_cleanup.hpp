// Deleting whole transaction directories: the package run's own directory once it is committed or
// rolled back, and stale predecessors. Both are identified by the device and inode that were
// verified when the directory was opened, so a directory swapped in under the same name is never
// deleted.
#pragma once

#include <cstdint>
#include <string_view>

#include "errors/installer_error.hpp"
#include "platform/host_layout.hpp"

namespace halcyra::transaction {

// The run's own transaction directory, which must lie directly in the console user's per-user root.
Result<> delete_finished_transaction(const platform::HostLayout& layout, std::uint32_t uid, std::string_view path,
                                     std::uint64_t dev, std::uint64_t ino);

// A root-owned (0:0) directory of the per-user root.
Result<> delete_root_owned_tree(std::string_view path, std::uint64_t dev, std::uint64_t ino);

// Completes deletions that an earlier run began and did not finish, before anything else runs.
Result<> resume_interrupted_deletions(std::string_view per_user_root);

}  // namespace halcyra::transaction
