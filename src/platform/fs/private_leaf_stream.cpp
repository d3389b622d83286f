/*
 * Writes a private leaf piece by piece: begin opens a temporary file beside the leaf, append adds
 * bytes, and commit checks the file, syncs it and renames it into place. Until that rename the
 * existing leaf keeps its content. A writer serves one commit, and append, fd, path and commit
 * need one that has been neither committed nor moved from.
 */
#include "platform/fs/private_leaf_stream.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/fs/fs_util.hpp"
#include "platform/fs/temp_names.hpp"
#include "platform/sys/syscalls.hpp"

namespace halcyra::platform::fs {

struct PrivateLeafWriter::State {
  // Not owned: the PrivateDir must stay alive and in place as long as the writer, because commit
  // uses its descriptor, uid and gid.
  const PrivateDir* dir;
  std::string leaf;
  std::string full;
  LeafMode mode;
  sys::UniqueFd fd;
  detail::TempNameGuard guard;

  // Members are built in declaration order, so leaf is ready when full is derived from it; the
  // parameter l has been moved from by then.
  State(const PrivateDir& d, std::string l, LeafMode m, sys::UniqueFd f, std::string tmp)
      : dir(&d), leaf(std::move(l)), full(d.leaf_path(leaf)), mode(m), fd(std::move(f)),
        guard(d.fd.get(), std::move(tmp)) {}
};

PrivateLeafWriter::PrivateLeafWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and destructor are defined here because unique_ptr needs the complete State
// to delete it.
PrivateLeafWriter::PrivateLeafWriter(PrivateLeafWriter&&) noexcept = default;
PrivateLeafWriter& PrivateLeafWriter::operator=(PrivateLeafWriter&&) noexcept = default;
PrivateLeafWriter::~PrivateLeafWriter() = default;

Result<PrivateLeafWriter> PrivateLeafWriter::begin(const PrivateDir& dir, std::string_view leaf,
                                                   LeafMode mode) {
  // The checked open of an existing leaf is exactly the acceptance test of a leaf to replace; the
  // name checks come with the existence test.
  if (TRY(private_leaf_exists(dir, leaf))) {
    TRY(private_leaf_open(dir, leaf, LeafAccess::read_only, mode));
  }
  const std::string tmp = private_temp_name();
  auto fd = detail::open_at(dir.fd.get(), tmp.c_str(), detail::kCreateFlags,
                            static_cast<mode_t>(leaf_permissions(mode)));
  if (!fd) return std::unexpected(InstallerError::io(dir.leaf_path(leaf), fd.error()));
  return PrivateLeafWriter(std::make_unique<State>(dir, std::string(leaf), mode, std::move(*fd), tmp));
}

// A failed write may leave part of the bytes in the temporary file, but not in the leaf.
Result<> PrivateLeafWriter::append(std::string_view bytes) {
  if (auto w = detail::write_all(state_->fd.get(), bytes); !w)
    return std::unexpected(InstallerError::io(state_->full, w.error()));
  return {};
}

// The descriptor stays owned by the writer, so callers must not close it.
int PrivateLeafWriter::fd() const { return state_->fd.get(); }
const std::string& PrivateLeafWriter::path() const { return state_->full; }

Result<> PrivateLeafWriter::commit() {
  // Taking the state out makes the writer spent whatever the outcome; an early return destroys the
  // state with its guard still armed.
  std::unique_ptr<State> s = std::move(state_);
  const int dfd = s->dir->fd.get();
  const std::uint32_t perm = leaf_permissions(s->mode);
  if (::fchmod(s->fd.get(), static_cast<mode_t>(perm)) != 0)
    return std::unexpected(InstallerError::io(s->full, errno));
  // The written file must pass the same checked open as any leaf, under its temporary name, and
  // still be the file this writer created.
  sys::UniqueFd check = TRY(private_leaf_open(dfd, s->full, s->guard.name(), s->dir->uid, s->dir->gid,
                                              LeafAccess::read_only, s->mode));
  auto mine = detail::stat_fd(s->fd.get());
  auto named = detail::stat_fd(check.get());
  if (!mine) return std::unexpected(InstallerError::io(s->full, mine.error()));
  if (!named) return std::unexpected(InstallerError::io(s->full, named.error()));
  // Device and inode together identify a file, and both descriptors are open here, so the inode
  // number cannot have been reused.
  if (mine->st_dev != named->st_dev || mine->st_ino != named->st_ino)
    return std::unexpected(InstallerError::transaction_invariant(
        "private leaf " + s->full + " changed during secure open"));
  // The data is synced before the rename, so that after a crash the leaf's name does not lead to
  // unwritten content.
  if (auto synced = sys::full_sync(s->fd.get()); !synced)
    return std::unexpected(InstallerError::io(s->full, synced.error()));
  if (::renameat(dfd, s->guard.name().c_str(), dfd, s->leaf.c_str()) != 0)
    return std::unexpected(InstallerError::io(s->full, errno));
  s->guard.disarm();
  // The leaf is already replaced at this point; an error only says that the rename may not be
  // durable.
  if (auto synced = sys::full_sync(dfd); !synced)
    return std::unexpected(InstallerError::io(s->full, synced.error()));
  return {};
}

}  // namespace halcyra::platform::fs
