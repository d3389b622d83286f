#include "os/fs/managed_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "os/fs/durable_file.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/stale_temporaries.hpp"
#include "os/fs/temp_names.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::os::fs {
namespace {

using sys::UniqueFd;

InstallerError step_error(std::string_view step, std::string message) {
  return InstallerError::host_step(std::string(step), std::move(message));
}

bool single_link_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// How an exchange ended when it did not succeed: restored (names as before) or left swapped.
struct Substitution {
  Result<> result;
  bool left_swapped = false;
};

Substitution substitute(int dir_fd, const std::string& new_name, const std::string& target_name,
                        const RetainedLeafIdentity& expected, std::string_view path) {
  const std::string full(path);
  if (auto x = sys::rename_exchange(dir_fd, new_name.c_str(), dir_fd, target_name.c_str()); !x)
    return {std::unexpected(InstallerError::io(full, x.error())), false};
  // An identity that cannot be read proves nothing: it is treated like a different object.
  auto seen = secure_leaf_identity(dir_fd, new_name);
  if (seen && *seen && **seen == expected) return {Result<>{}, false};
  if (auto back = sys::rename_exchange(dir_fd, new_name.c_str(), dir_fd, target_name.c_str()); !back)
    return {std::unexpected(step_error("secure_leaf_substitution",
                                       full + " changed after validation and restore substituted "
                                              "leaf failed: " + base::os_error_text(back.error()))),
            true};
  return {std::unexpected(step_error(
              "secure_leaf_substitution",
              full + " changed after validation; restore substituted leaf completed")),
          false};
}

struct OpenedFile {
  UniqueFd fd;
  struct stat st;
};

// Walks to the file, opens it for reading without following a link and checks it.
Result<OpenedFile> open_managed_file(const ManagedRoot& root, std::string_view path) {
  WalkResult w = TRY(secure_walk(root, path, false));
  auto fd = open_at(w.parent.get(), w.leaf.c_str(), kReadFlags);
  if (!fd) return std::unexpected(InstallerError::io(std::string(path), fd.error()));
  struct stat st = TRY(secure_file(fd->get(), path, root.uid, root.gid));
  return OpenedFile{std::move(*fd), st};
}

std::uint32_t permissions(const struct stat& st) { return static_cast<std::uint32_t>(st.st_mode & 0777); }

}  // namespace

Result<struct stat> secure_file(int fd, std::string_view path, std::uint32_t uid, std::uint32_t gid) {
  auto st = stat_fd(fd);
  if (!st) return std::unexpected(InstallerError::io(std::string(path), st.error()));
  if (!single_link_regular(*st) || st->st_uid != uid || st->st_gid != gid)
    return std::unexpected(step_error("secure_file", std::string(path) +
                                                         " is not an expected single-link " +
                                                         std::to_string(uid) + ":" +
                                                         std::to_string(gid) + " file"));
  return *st;
}

Result<std::optional<RetainedLeafIdentity>> secure_leaf_identity(int dir_fd, std::string_view leaf) {
  if (!nul_free(leaf)) return std::unexpected(step_error("secure_leaf_identity", base::os_error_text(EINVAL)));
  const std::string name(leaf);
  auto st = stat_at(dir_fd, name.c_str());
  if (!st) {
    if (st.error() == ENOENT) return std::nullopt;
    return std::unexpected(step_error("secure_leaf_identity", base::os_error_text(st.error())));
  }
  return leaf_identity_of(*st);
}

Result<> secure_leaf_substitution(int dir_fd, std::string_view new_name,
                                  std::string_view target_name,
                                  const RetainedLeafIdentity& expected, std::string_view path) {
  if (!nul_free(new_name) || !nul_free(target_name))
    return std::unexpected(InstallerError::io(std::string(path), EINVAL));
  return substitute(dir_fd, std::string(new_name), std::string(target_name), expected, path).result;
}

namespace {

// The folder part of `full`, whose last component is `leaf`, without its final slash.
std::string folder_of(const std::string& full, const std::string& leaf) {
  return full.substr(0, full.size() - leaf.size() - 1);
}

// The durable write of a managed file whose contents `fill` puts into the new file. With `aside`, an
// entry at the name that is not a single-link regular file is moved aside instead of refused.
template <class Fill>
Result<> write_managed_file(const ManagedRoot& root, std::string_view path, std::uint32_t mode, Fill fill,
                            std::optional<MovedAside>* aside) {
  WalkResult w = TRY(secure_walk(root, path, false));
  const std::string full(path);
  const int dir = w.parent.get();
  auto io = [&](int err) { return std::unexpected(InstallerError::io(full, err)); };

  remove_stale_temporaries(dir, root.uid);
  auto file = DurableFile::create(dir, managed_temp_name(), 0600);
  if (!file) return std::unexpected(step_error("secure_atomic_write", full + ": " + base::os_error_text(file.error())));

  TRY(fill(*file, full));
  if (::fchown(file->fd(), root.uid, root.gid) != 0) return io(errno);
  if (::fchmod(file->fd(), static_cast<mode_t>(mode)) != 0) return io(errno);
  if (auto s = file->sync(); !s) return io(s.error());

  auto existing = stat_at(dir, w.leaf.c_str());
  if (!existing && existing.error() != ENOENT) return io(existing.error());
  if (!existing) {
    // A file created at the name meanwhile is never overwritten.
    if (auto r = file->link(w.leaf.c_str(), LinkMode::no_replace); !r) return io(r.error());
  } else {
    const bool foreign = !single_link_regular(*existing);
    if (foreign && aside == nullptr)
      return std::unexpected(
          step_error("secure_atomic_write", full + " is not a single-link regular file"));
    if (auto named = file->name_it(); !named) return io(named.error());
    const std::string tmp = file->temp_name();
    auto sub = substitute(dir, tmp, w.leaf, leaf_identity_of(*existing), full);
    if (!sub.result) {
      if (sub.left_swapped) file->keep();
      return std::unexpected(std::move(sub.result).error());
    }
    // The temporary name now holds the previous entry.
    file->keep();
    if (!foreign) {
      if (::unlinkat(dir, tmp.c_str(), 0) != 0) return io(errno);
    } else {
      // Never deleted nor followed: a FIFO, a link, a second name of a file or a folder is the user's.
      // It keeps a name recording its owner and inode; should every try collide, it stays under the
      // temporary name, which the report then gives.
      MovedAside moved{full, full.substr(0, full.size() - w.leaf.size()) + tmp, existing->st_uid,
                       static_cast<std::uint64_t>(existing->st_ino)};
      (void)rename_foreign_aside(dir, folder_of(full, w.leaf), tmp, w.leaf, moved);
      if (aside != nullptr) *aside = std::move(moved);
    }
  }
  // A full sync: the transaction records the step that wrote this file (the agentd, its property
  // lists, the roster, the installed-via record) right after, and trusts it from then on; a plain
  // sync can still be lost to a power cut on macOS, leaving the old file or none under the name.
  if (auto s = file->sync_dir(sys::SyncKind::full); !s) return io(s.error());
  return secure_validate(root, path, mode);
}

}  // namespace

Result<> secure_atomic_write(const ManagedRoot& root, std::string_view path, std::string_view bytes,
                             std::uint32_t mode) {
  return write_managed_file(root, path, mode, [&](DurableFile& file, const std::string& full) -> Result<> {
    if (auto s = file.write(bytes); !s) return std::unexpected(InstallerError::io(full, s.error()));
    return {};
  }, nullptr);
}

Result<> secure_atomic_write(const ManagedRoot& root, std::string_view path, SourceFile source,
                             std::uint32_t mode) {
  return write_managed_file(root, path, mode, [&](DurableFile& file, const std::string& full) -> Result<> {
    auto copied = copy_whole_file(source.fd, file.fd());
    if (copied) return {};
    return std::unexpected(
        InstallerError::io(copied.error().reading ? std::string(source.path) : full, copied.error().err));
  }, nullptr);
}

Result<std::optional<MovedAside>> secure_reclaim_write(const ManagedRoot& root, std::string_view path,
                                                       SourceFile source, std::uint32_t mode) {
  std::optional<MovedAside> aside;
  TRY(write_managed_file(
      root, path, mode,
      [&](DurableFile& file, const std::string& full) -> Result<> {
        auto copied = copy_whole_file(source.fd, file.fd());
        if (copied) return {};
        return std::unexpected(
            InstallerError::io(copied.error().reading ? std::string(source.path) : full, copied.error().err));
      },
      &aside));
  return aside;
}

Result<std::optional<MovedAside>> secure_reclaim_write(const ManagedRoot& root, std::string_view path,
                                                       std::string_view bytes, std::uint32_t mode) {
  std::optional<MovedAside> aside;
  TRY(write_managed_file(
      root, path, mode,
      [&](DurableFile& file, const std::string& full) -> Result<> {
        if (auto s = file.write(bytes); !s) return std::unexpected(InstallerError::io(full, s.error()));
        return {};
      },
      &aside));
  return aside;
}

Result<> secure_remove(const ManagedRoot& root, std::string_view path) {
  // A directory on the way that does not exist holds nothing to remove: a rollback on a Mac where
  // the install never created ~/.local/bin must not fail there.
  std::optional<WalkResult> walked = TRY(secure_walk_existing(root, path));
  if (!walked) return {};
  WalkResult& w = *walked;
  const std::string full(path);
  const int dir = w.parent.get();
  auto io = [&](int err) { return std::unexpected(InstallerError::io(full, err)); };

  auto st = stat_at(dir, w.leaf.c_str());
  if (!st) {
    if (st.error() == ENOENT) return {};
    return io(st.error());
  }
  if (!single_link_regular(*st))
    return std::unexpected(step_error("secure_remove", full + " is not a single-link regular file"));
  const RetainedLeafIdentity expected = leaf_identity_of(*st);

  remove_stale_temporaries(dir, root.uid);
  const std::string placeholder = managed_remove_placeholder_name();
  auto fd = open_at(dir, placeholder.c_str(), kCreateFlags, 0600);
  if (!fd) return io(fd.error());
  TempNameGuard guard(dir, placeholder);
  if (::fchown(fd->get(), root.uid, root.gid) != 0) return io(errno);
  if (auto s = sys::plain_sync(fd->get()); !s) return io(s.error());
  fd->reset();

  auto sub = substitute(dir, placeholder, w.leaf, expected, full);
  if (!sub.result) {
    // Restored: the placeholder name holds our empty file again and the guard removes it. Left
    // swapped: it holds an object nobody identified, which stays where it is.
    if (sub.left_swapped) guard.disarm();
    return std::unexpected(std::move(sub.result).error());
  }
  // The placeholder name now holds the validated file; the leaf name our empty placeholder.
  guard.disarm();
  if (::unlinkat(dir, placeholder.c_str(), 0) != 0) return io(errno);
  if (::unlinkat(dir, w.leaf.c_str(), 0) != 0) return io(errno);
  // Full, as for a write: a removal the rollback records as done must not come back after a cut.
  if (auto s = sys::full_sync(dir); !s) return io(s.error());
  return {};
}

Result<std::optional<MovedAside>> secure_reclaim_remove(const ManagedRoot& root, std::string_view path) {
  std::optional<WalkResult> walked = TRY(secure_walk_existing(root, path));
  if (!walked) return std::nullopt;
  const std::string full(path);
  const int dir = walked->parent.get();
  auto st = stat_at(dir, walked->leaf.c_str());
  if (!st) {
    if (st.error() == ENOENT) return std::nullopt;
    return std::unexpected(InstallerError::io(full, st.error()));
  }
  if (single_link_regular(*st)) {
    TRY(secure_remove(root, path));
    return std::nullopt;
  }
  // Never deleted nor followed: a FIFO, a link, a second name of a file or a folder is the user's.
  MovedAside moved{full, full, st->st_uid, static_cast<std::uint64_t>(st->st_ino)};
  const int err = rename_foreign_aside(dir, folder_of(full, walked->leaf), walked->leaf, walked->leaf, moved);
  if (err != 0) {
    return std::unexpected(InstallerError::io(full, err));
  }
  // Full, as for a removal: a rollback that records the name empty must not find it filled after a cut.
  if (auto s = sys::full_sync(dir); !s) return std::unexpected(InstallerError::io(full, s.error()));
  return moved;
}

Result<> secure_validate(const ManagedRoot& root, std::string_view path, std::uint32_t accepted,
                         std::optional<std::uint32_t> also_accepted) {
  const OpenedFile file = TRY(open_managed_file(root, path));
  const std::uint32_t perm = permissions(file.st);
  if (perm == accepted || (also_accepted && perm == *also_accepted)) return {};
  std::string list = "[" + std::to_string(accepted);
  if (also_accepted) list += ", " + std::to_string(*also_accepted);
  list += "]";
  return std::unexpected(step_error("secure_validate", std::string(path) + " mode is " +
                                                           octal4(perm) + ", expected " + list));
}

Result<std::string> secure_read(const ManagedRoot& root, std::string_view path, std::size_t max_bytes) {
  const OpenedFile file = TRY(open_managed_file(root, path));
  return read_bounded(file.fd.get(), path, max_bytes);
}

Result<std::string> secure_sha256(const ManagedRoot& root, std::string_view path, std::size_t max_bytes) {
  const OpenedFile file = TRY(open_managed_file(root, path));
  return sha256_bounded(file.fd.get(), path, max_bytes);
}

Result<> secure_backup(const ManagedRoot& root, std::string_view path, std::size_t max_bytes, const PrivateDir& dir,
                       std::string_view leaf, LeafMode mode) {
  const OpenedFile file = TRY(open_managed_file(root, path));
  return private_leaf_write(dir, leaf, BoundedSource{file.fd.get(), path, max_bytes}, mode);
}

Result<std::optional<std::string>> secure_read_if_present(const ManagedRoot& root, std::string_view path,
                                                          std::size_t max_bytes) {
  auto walked = TRY(secure_walk_existing(root, path));
  if (!walked) return std::nullopt;
  auto fd = open_at(walked->parent.get(), walked->leaf.c_str(), kReadFlags);
  if (!fd && fd.error() == ENOENT) return std::nullopt;
  if (!fd) return std::unexpected(InstallerError::io(std::string(path), fd.error()));
  TRY(secure_file(fd->get(), path, root.uid, root.gid));
  return TRY(read_bounded(fd->get(), path, max_bytes));
}

Result<bool> secure_exists(const ManagedRoot& root, std::string_view path) {
  const std::optional<WalkResult> walked = TRY(secure_walk_existing(root, path));
  if (!walked) return false;
  auto st = stat_at(walked->parent.get(), walked->leaf.c_str());
  if (st) return true;
  if (st.error() == ENOENT) return false;
  return std::unexpected(InstallerError::io(std::string(path), st.error()));
}

Result<std::uint32_t> secure_mode(const ManagedRoot& root, std::string_view path) {
  const OpenedFile file = TRY(open_managed_file(root, path));
  return permissions(file.st);
}

}  // namespace halcyra::os::fs
