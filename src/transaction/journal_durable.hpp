// The one durable replace of the transaction layer's own records (journal, cleanup ledger):
// exclusive temporary beside the target, all bytes, mode 0600, full sync, rename over the target,
// sync of the directory. The rename is the commit point; until it, the temporary is removed on
// every failure, so a failed write leaves the previous record and no debris.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace halcyra::transaction {

enum class DurableStage { create, write, sync_file, rename, sync_dir };
struct DurableFailure {
  DurableStage stage;
  int err;
};
// Both syncs are full syncs (the drive's cache flushed too): the record's rename must be durable
// before anything that depends on it, across a power cut as well as a kill.
std::expected<void, DurableFailure> durable_replace(int dir_fd, const std::string& temp,
                                                    const std::string& target,
                                                    std::string_view bytes);

}  // namespace halcyra::transaction
