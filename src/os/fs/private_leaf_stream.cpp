#include "os/fs/private_leaf_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/fs/durable_file.hpp"
#include "os/fs/file_copy.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/temp_names.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::os::fs {
namespace {

// Write-back is started every this many bytes.
constexpr off_t kWritebackChunk = static_cast<off_t>(kCopyStretch);

}  // namespace

struct PrivateLeafWriter::State {
  const PrivateDir* dir;
  std::string leaf;
  std::string full;
  LeafMode mode;
  DurableFile file;
  off_t written = 0;
  off_t flushed = 0;  // write-back has been started below this offset

  // A hint, not a guarantee: the full sync at commit is what makes the file durable. Only Linux
  // can start write-back of a range without waiting for it.
  void wrote(std::size_t n) {
    written += static_cast<off_t>(n);
#if defined(__linux__)
    if (written - flushed >= kWritebackChunk) {
      (void)::sync_file_range(file.fd(), flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = written;
    }
#endif
  }

  State(const PrivateDir& d, std::string l, LeafMode m, DurableFile f)
      : dir(&d), leaf(std::move(l)), full(d.leaf_path(leaf)), mode(m), file(std::move(f)) {}
};

PrivateLeafWriter::PrivateLeafWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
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
  auto file = DurableFile::create(dir.fd.get(), private_temp_name(),
                                  static_cast<mode_t>(leaf_permissions(mode)));
  if (!file) return std::unexpected(InstallerError::io(dir.leaf_path(leaf), file.error()));
  return PrivateLeafWriter(std::make_unique<State>(dir, std::string(leaf), mode, std::move(*file)));
}

Result<> PrivateLeafWriter::append(std::string_view bytes) {
  // In slices, so that write-back starts while the rest is still being written.
  while (!bytes.empty()) {
    const std::string_view slice = bytes.substr(0, static_cast<std::size_t>(kWritebackChunk));
    if (auto w = state_->file.write(slice); !w)
      return std::unexpected(InstallerError::io(state_->full, w.error()));
    state_->wrote(slice.size());
    bytes.remove_prefix(slice.size());
  }
  return {};
}

Result<> PrivateLeafWriter::append_file(int source, std::string_view source_path) {
  auto copied = copy_whole_file(source, state_->file.fd(), [&](std::size_t n) { state_->wrote(n); });
  if (copied) return {};
  return std::unexpected(
      InstallerError::io(copied.error().reading ? std::string(source_path) : state_->full, copied.error().err));
}

const std::string& PrivateLeafWriter::path() const { return state_->full; }

Result<> PrivateLeafWriter::commit() {
  std::unique_ptr<State> s = std::move(state_);
  const int dfd = s->dir->fd.get();
  const std::uint32_t perm = leaf_permissions(s->mode);
  if (::fchmod(s->file.fd(), static_cast<mode_t>(perm)) != 0)
    return std::unexpected(InstallerError::io(s->full, errno));
  // The written file must pass the same checked open as any leaf, under its temporary name, and
  // still be the file this writer created.
  if (auto given = s->file.name_it(); !given) return std::unexpected(InstallerError::io(s->full, given.error()));
  sys::UniqueFd check = TRY(private_leaf_open(dfd, s->full, s->file.temp_name(), s->dir->uid,
                                              s->dir->gid, LeafAccess::read_only, s->mode));
  auto mine = stat_fd(s->file.fd());
  auto named = stat_fd(check.get());
  if (!mine) return std::unexpected(InstallerError::io(s->full, mine.error()));
  if (!named) return std::unexpected(InstallerError::io(s->full, named.error()));
  if (mine->st_dev != named->st_dev || mine->st_ino != named->st_ino)
    return std::unexpected(InstallerError::transaction_invariant(
        "private leaf " + s->full + " changed during secure open"));
  if (auto synced = s->file.sync(); !synced)
    return std::unexpected(InstallerError::io(s->full, synced.error()));
  if (auto linked = s->file.link(s->leaf.c_str(), LinkMode::replace); !linked)
    return std::unexpected(InstallerError::io(s->full, linked.error()));
  if (auto synced = s->file.sync_dir(sys::SyncKind::full); !synced)
    return std::unexpected(InstallerError::io(s->full, synced.error()));
  return {};
}

}  // namespace halcyra::os::fs
