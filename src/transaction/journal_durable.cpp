/*
 * Writes the bytes under a temporary name and renames it over the target, both names being
 * relative to dir_fd. A failure carries the stage that was reached and the error number, so the
 * caller can tell a failure before the rename from one after it.
 */
#include "transaction/journal_durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/fs_util.hpp"
#include "platform/sys/syscalls.hpp"

namespace halcyra::transaction {
namespace {

namespace fsd = platform::fs;

std::unexpected<DurableFailure> failed(DurableStage stage, int err) {
  return std::unexpected(DurableFailure{stage, err});
}

}  // namespace

std::expected<void, DurableFailure> durable_replace(int dir_fd, const std::string& temp,
                                                    const std::string& target,
                                                    std::string_view bytes) {
  auto fd = fsd::open_at(dir_fd, temp.c_str(), fsd::kCreateFlags, 0600);
  if (!fd) return failed(DurableStage::create, fd.error());
  // Armed only once the create has succeeded, so a failed create does not remove a file this call
  // did not make.
  fsd::TempNameGuard guard(dir_fd, temp);
  if (auto w = fsd::write_all(fd->get(), bytes); !w) return failed(DurableStage::write, w.error());
  // The umask must not decide the mode that the next load insists on.
  if (::fchmod(fd->get(), 0600) != 0) return failed(DurableStage::write, errno);
  if (auto s = sys::full_sync(fd->get()); !s) return failed(DurableStage::sync_file, s.error());
  if (::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()) != 0)
    return failed(DurableStage::rename, errno);
  // The temporary name is gone after the rename. If the directory sync then fails, an error is
  // returned although the new record is already in place.
  guard.disarm();
  if (auto s = sys::full_sync(dir_fd); !s) return failed(DurableStage::sync_dir, s.error());
  return {};
}

}  // namespace halcyra::transaction
