/*
 * A DurableFile carries one temporary from creation to its link, and two flags decide its cleanup:
 * whether it has a name, and whether that name is still ours to remove. durable_replace runs the
 * whole sequence through replace_with, with a callback supplying the content, and the first
 * failing step returns its stage while the destructor cleans up. The directory descriptor is
 * borrowed: it must stay open for the object's lifetime and is not closed here.
 */
#include "os/fs/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/fs/fs_util.hpp"

namespace halcyra::os::fs {

sys::SysResult<DurableFile> DurableFile::create(int dir_fd, std::string temp_name, mode_t mode) {
  if (!nul_free(temp_name)) return std::unexpected(EINVAL);
  // Only EOPNOTSUPP leads to the named fallback; other errors, such as a full disk, are returned
  // as they are.
  if (auto unnamed = sys::open_unnamed(dir_fd, mode))
    return DurableFile(dir_fd, std::move(temp_name), std::move(*unnamed), false);
  else if (unnamed.error() != EOPNOTSUPP)
    return std::unexpected(unnamed.error());
  auto named = open_at(dir_fd, temp_name.c_str(), kCreateFlags, mode);
  if (!named) return std::unexpected(named.error());
  return DurableFile(dir_fd, std::move(temp_name), std::move(*named), true);
}

DurableFile::DurableFile(int dir_fd, std::string temp_name, sys::UniqueFd fd, bool named)
    : dir_fd_(dir_fd), temp_name_(std::move(temp_name)), fd_(std::move(fd)), named_(named) {}

// Disarms the source, so that only one object is ever responsible for removing the temporary's
// name.
DurableFile::DurableFile(DurableFile&& other) noexcept
    : dir_fd_(other.dir_fd_), temp_name_(std::move(other.temp_name_)), fd_(std::move(other.fd_)),
      named_(other.named_), armed_(std::exchange(other.armed_, false)) {}

// An unnamed file needs no unlink: the system frees it when its last descriptor closes.
DurableFile::~DurableFile() {
  if (armed_ && named_) (void)::unlinkat(dir_fd_, temp_name_.c_str(), 0);
}

sys::SysResult<> DurableFile::write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

sys::SysResult<> DurableFile::sync() { return sys::full_sync(fd_.get()); }

// `named_` is set only after the link succeeds. If the name was already taken, the destructor
// therefore does not remove somebody else's file.
sys::SysResult<> DurableFile::name_it() {
  if (named_) return {};
  if (auto r = sys::link_unnamed(fd_.get(), dir_fd_, temp_name_.c_str()); !r) return r;
  named_ = true;
  return {};
}

sys::SysResult<> DurableFile::link(const char* target, LinkMode mode) {
  switch (mode) {
    case LinkMode::no_replace:
      // An unnamed file is linked straight at the target, without ever using its temporary name. A
      // link fails on an existing name, which is just what this mode wants.
      if (!named_) {
        if (auto r = sys::link_unnamed(fd_.get(), dir_fd_, target); !r) return r;
      } else {
        if (auto r = sys::rename_noreplace(dir_fd_, temp_name_.c_str(), dir_fd_, target); !r) return r;
      }
      armed_ = false;
      return {};
    case LinkMode::replace:
      // A hard link cannot overwrite an existing entry, so the file first needs a name that
      // renameat can move over the target.
      if (auto r = name_it(); !r) return r;
      if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target) != 0) return std::unexpected(errno);
      armed_ = false;
      return {};
    case LinkMode::exchange:
      if (auto r = name_it(); !r) return r;
      // `armed_` stays true on purpose: the temporary name now holds the old target, which the
      // destructor removes unless the caller keeps it.
      return sys::rename_exchange(dir_fd_, temp_name_.c_str(), dir_fd_, target);
  }
  return std::unexpected(EINVAL);
}

sys::SysResult<> DurableFile::sync_dir(sys::SyncKind kind) const {
  return kind == sys::SyncKind::full ? sys::full_sync(dir_fd_) : sys::plain_sync(dir_fd_);
}

namespace {

// `fill` returns a complete DurableFailure rather than an errno, because a copy can fail on either
// the reading or the writing side and only the callback knows which.
template <class Fill>
std::expected<void, DurableFailure> replace_with(int dir_fd, std::string temp_name, const std::string& target,
                                                 Fill fill, mode_t mode, sys::SyncKind dir_sync) {
  auto failed = [](DurableStage stage, int err) { return std::unexpected(DurableFailure{stage, err}); };
  auto file = DurableFile::create(dir_fd, std::move(temp_name), mode);
  if (!file) return failed(DurableStage::create, file.error());
  if (auto w = fill(*file); !w) return std::unexpected(w.error());
  // With a umask of 027, a requested 0755 was created as 0750; this restores 0755. It comes before
  // the file sync so that the sync covers the mode too.
  if (::fchmod(file->fd(), mode) != 0) return failed(DurableStage::mode, errno);
  if (auto s = file->sync(); !s) return failed(DurableStage::sync_file, s.error());
  // link() would name the file itself, but doing it here reports a clash on the temporary name as
  // a create failure, not a rename failure.
  if (auto n = file->name_it(); !n) return failed(DurableStage::create, n.error());
  if (auto l = file->link(target.c_str(), LinkMode::replace); !l) return failed(DurableStage::rename, l.error());
  // The file's own sync does not cover its directory entry, so until this succeeds a crash may
  // bring the old target back.
  if (auto s = file->sync_dir(dir_sync); !s) return failed(DurableStage::sync_dir, s.error());
  return {};
}

}  // namespace

std::expected<void, DurableFailure> durable_replace(int dir_fd, std::string temp_name,
                                                    const std::string& target, std::string_view bytes,
                                                    mode_t mode, sys::SyncKind dir_sync) {
  const auto fill = [&](DurableFile& f) -> std::expected<void, DurableFailure> {
    if (auto w = f.write(bytes); !w) return std::unexpected(DurableFailure{DurableStage::write, w.error()});
    return {};
  };
  return replace_with(dir_fd, std::move(temp_name), target, fill, mode, dir_sync);
}

std::expected<void, DurableFailure> durable_replace(int dir_fd, std::string temp_name,
                                                    const std::string& target, SourceFile source,
                                                    mode_t mode, sys::SyncKind dir_sync) {
  const auto fill = [&](DurableFile& f) -> std::expected<void, DurableFailure> {
    if (auto c = copy_whole_file(source.fd, f.fd()); !c)
      return std::unexpected(
          DurableFailure{c.error().reading ? DurableStage::read_source : DurableStage::write, c.error().err});
    return {};
  };
  return replace_with(dir_fd, std::move(temp_name), target, fill, mode, dir_sync);
}

}  // namespace halcyra::os::fs
