/*
 * Replaces, opens, reads and removes single files inside a directory held by descriptor, and
 * removes whole trees and an empty root directory. A leaf name is first checked to be one path
 * component and then used relative to the descriptor, while full paths mostly serve error
 * messages. Both write overloads share one sequence that fills a temporary, verifies it and moves
 * it onto the name, so a failed write leaves the old leaf in place until that last move. Opening
 * and tree removal share another: stat the name, open it, stat the descriptor, and refuse if the
 * two differ.
 */
#include "os/fs/private_leaf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "base/path.hpp"
#include "os/fs/durable_file.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/list_dir.hpp"
#include "os/fs/temp_names.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::os::fs {
namespace {

using sys::UniqueFd;

InstallerError not_expected_leaf(std::string_view path, std::uint32_t uid, std::uint32_t gid,
                                 std::uint32_t perm) {
  return InstallerError::transaction_invariant(
      "private leaf " + std::string(path) + " is not a regular single-link " + std::to_string(uid) +
      ":" + std::to_string(gid) + " mode " + octal4(perm) + " file");
}

// The mask 07777 takes in the setuid, setgid and sticky bits, so with perm 0600 a file of mode
// 04600 is refused as well as one of 0640. `links` varies only for a temporary that is checked
// before it has its final name.
bool is_expected_leaf(const struct stat& st, std::uint32_t uid, std::uint32_t gid,
                      std::uint32_t perm, nlink_t links = 1) {
  return S_ISREG(st.st_mode) && st.st_nlink == links && st.st_uid == uid && st.st_gid == gid &&
         (st.st_mode & 07777) == perm;
}

// A leaf is one name inside the directory. A '/' would make the kernel resolve (and follow)
// intermediate components that nobody verified, so it is refused like a NUL byte.
Result<std::string> checked_leaf(std::string_view leaf) {
  // The name later goes to system calls through c_str(), which stops at the first NUL: "a\0b"
  // would act on "a" while messages showed something else.
  if (!nul_free(leaf))
    return std::unexpected(InstallerError::transaction_invariant("private leaf contains a NUL byte"));
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string_view::npos)
    return std::unexpected(InstallerError::transaction_invariant(
        "private leaf " + std::string(leaf) + " is not a single path component"));
  return std::string(leaf);
}

}  // namespace

// An existing trailing slash is not doubled: "/" with "x" gives "/x", and "/a" with "x" gives
// "/a/x".
std::string PrivateDir::leaf_path(std::string_view leaf) const {
  std::string out = path;
  if (out.empty() || out.back() != '/') out += '/';
  out += leaf;
  return out;
}

namespace {

// Writes the temporary's bytes at its offset; a failure names what failed (the leaf, or a source).
using LeafFill = std::function<Result<>(int fd, const std::string& full)>;

// The steps must keep their order: judge the present leaf, fill and verify the temporary, sync it,
// put it at the name, sync the directory. Any error before the link step returns with the present
// leaf untouched.
Result<> write_leaf(const PrivateDir& dir, std::string_view leaf, LeafMode mode, const LeafFill& fill) {
  const std::string name = TRY(checked_leaf(leaf));
  const std::string full = dir.leaf_path(leaf);
  const std::uint32_t perm = leaf_permissions(mode);
  const int dfd = dir.fd.get();

  // A leaf that already exists must itself have the expected type, owner, mode and single link;
  // anything else is reported rather than overwritten. Only ENOENT counts as a free name.
  if (auto st = stat_at(dfd, name.c_str())) {
    if (!is_expected_leaf(*st, dir.uid, dir.gid, perm))
      return std::unexpected(not_expected_leaf(full, dir.uid, dir.gid, perm));
  } else if (st.error() != ENOENT) {
    return std::unexpected(InstallerError::io(full, st.error()));
  }

  auto file = DurableFile::create(dfd, private_temp_name(), static_cast<mode_t>(perm));
  if (!file) return std::unexpected(InstallerError::io(full, file.error()));
  TRY(fill(file->fd(), full));
  // A mode given at creation is reduced by the process umask, so the exact permissions are set
  // again on the descriptor.
  if (::fchmod(file->fd(), static_cast<mode_t>(perm)) != 0)
    return std::unexpected(InstallerError::io(full, errno));
  auto st = stat_fd(file->fd());
  if (!st) return std::unexpected(InstallerError::io(full, st.error()));
  // Nothing here changes the owner, so a temporary created with an owner or group other than
  // dir.uid:dir.gid is refused at this point, before the name is touched.
  if (!is_expected_leaf(*st, dir.uid, dir.gid, perm, file->expected_links()))
    return std::unexpected(not_expected_leaf(full, dir.uid, dir.gid, perm));
  // The contents must be on disk before the name refers to them; otherwise a crash after the link
  // could leave the leaf with missing data.
  if (auto s = file->sync(); !s) return std::unexpected(InstallerError::io(full, s.error()));
  if (auto l = file->link(name.c_str(), LinkMode::replace); !l)
    return std::unexpected(InstallerError::io(full, l.error()));
  // The new name is recorded in the directory, which needs its own sync. If this fails the leaf
  // has already been replaced, so an error from here does not mean the old contents are still
  // there.
  if (auto s = file->sync_dir(sys::SyncKind::full); !s)
    return std::unexpected(InstallerError::io(full, s.error()));
  return {};
}

}  // namespace

Result<> private_leaf_write(const PrivateDir& dir, std::string_view leaf, std::string_view bytes,
                            LeafMode mode) {
  return write_leaf(dir, leaf, mode, [&](int fd, const std::string& full) -> Result<> {
    if (auto w = write_all(fd, bytes); !w) return std::unexpected(InstallerError::io(full, w.error()));
    return {};
  });
}

Result<> private_leaf_write(const PrivateDir& dir, std::string_view leaf, BoundedSource source, LeafMode mode) {
  return write_leaf(dir, leaf, mode, [&](int fd, const std::string& full) -> Result<> {
    // Each piece is appended to the temporary as it arrives, so the source is not gathered in
    // memory here. An error partway, from reading or writing, ends the fill before the link step.
    return read_bounded_pieces(source.fd, source.path, source.max_bytes, [&](std::string_view piece) -> Result<> {
      if (auto w = write_all(fd, piece); !w) return std::unexpected(InstallerError::io(full, w.error()));
      return {};
    });
  });
}

// `full_path` is used only in messages; the file is found through `dir_fd` and `leaf`. A missing
// leaf is an invariant error here, unlike in private_leaf_exists, so callers that allow absence
// must ask first.
Result<UniqueFd> private_leaf_open(int dir_fd, std::string_view full_path, std::string_view leaf,
                                   std::uint32_t uid, std::uint32_t gid, LeafAccess access,
                                   LeafMode mode) {
  const std::string name = TRY(checked_leaf(leaf));
  const std::string full(full_path);
  const std::uint32_t perm = leaf_permissions(mode);

  // Checking the name before opening keeps the open away from objects such as a FIFO, where it
  // could block.
  auto named = stat_at(dir_fd, name.c_str());
  if (!named) {
    if (named.error() == ENOENT)
      return std::unexpected(
          InstallerError::transaction_invariant("private leaf " + full + " does not exist"));
    return std::unexpected(InstallerError::io(full, named.error()));
  }
  if (!is_expected_leaf(*named, uid, gid, perm))
    return std::unexpected(not_expected_leaf(full, uid, gid, perm));

  // O_NOFOLLOW makes the open fail if a symbolic link has taken the name since the stat above.
  const int flags = (access == LeafAccess::read_write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
  auto fd = open_at(dir_fd, name.c_str(), flags);
  if (!fd) return std::unexpected(InstallerError::io(full, fd.error()));
  auto opened = stat_fd(fd->get());
  if (!opened) return std::unexpected(InstallerError::io(full, opened.error()));
  if (!is_expected_leaf(*opened, uid, gid, perm))
    return std::unexpected(not_expected_leaf(full, uid, gid, perm));
  // Another file with the same owner, mode and link count would pass the check above; comparing
  // device and inode shows whether it is the file that was first examined.
  if (opened->st_dev != named->st_dev || opened->st_ino != named->st_ino)
    return std::unexpected(InstallerError::transaction_invariant(
        "private leaf " + full + " changed during secure open"));
  return std::move(*fd);
}

Result<UniqueFd> private_leaf_open(const PrivateDir& dir, std::string_view leaf, LeafAccess access,
                                   LeafMode mode) {
  return private_leaf_open(dir.fd.get(), dir.leaf_path(leaf), leaf, dir.uid, dir.gid, access, mode);
}

Result<std::string> private_leaf_read(const PrivateDir& dir, std::string_view leaf, LeafMode mode) {
  UniqueFd fd = TRY(private_leaf_open(dir, leaf, LeafAccess::read_only, mode));
  auto bytes = read_all(fd.get());
  if (!bytes) return std::unexpected(InstallerError::io(dir.leaf_path(leaf), bytes.error()));
  return std::move(*bytes);
}

// True says only that something has this name: type, owner and mode are not checked, so
// private_leaf_open may still refuse it.
Result<bool> private_leaf_exists(const PrivateDir& dir, std::string_view leaf) {
  const std::string name = TRY(checked_leaf(leaf));
  auto st = stat_at(dir.fd.get(), name.c_str());
  if (st) return true;
  if (st.error() == ENOENT) return false;
  return std::unexpected(InstallerError::io(dir.leaf_path(leaf), st.error()));
}

namespace {

// One directory being emptied: its descriptor, its full path, its name in its parent and the
// entries listed when it was opened.
struct RemovalFrame {
  UniqueFd fd;
  std::string path;
  std::string name;
  std::vector<std::string> entries;
  // Index of the next entry to handle; once it equals entries.size(), the directory itself is due
  // for removal.
  std::size_t next = 0;
};

Result<std::vector<std::string>> list_entries(int dir_fd, const std::string& path) {
  auto names = list_dir_at(dir_fd);
  if (!names) return std::unexpected(InstallerError::io(path, names.error()));
  return std::move(*names);
}

// Removes a non-directory at once; opens and lists a directory so that the caller empties it
// first. nullopt: nothing left to do for this name.
Result<std::optional<RemovalFrame>> begin_removal(int parent_fd, const std::string& name,
                                                  const std::string& path) {
  auto st = stat_at(parent_fd, name.c_str());
  if (!st) {
    if (st.error() == ENOENT) return std::nullopt;
    return std::unexpected(InstallerError::io(path, st.error()));
  }
  if (!S_ISDIR(st->st_mode)) {
    // A regular file with a second link would live on under its other name after the unlink, so
    // removal stops with an error instead.
    if (S_ISREG(st->st_mode) && st->st_nlink > 1)
      return std::unexpected(InstallerError::transaction_invariant(
          "refusing cleanup of hard-linked transaction leaf " + path));
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(InstallerError::io(path, errno));
    return std::nullopt;
  }
  auto fd = open_at(parent_fd, name.c_str(), kRemovalDirFlags);
  if (!fd) return std::unexpected(InstallerError::io(path, fd.error()));
  auto opened = stat_fd(fd->get());
  if (!opened) return std::unexpected(InstallerError::io(path, opened.error()));
  // Without this comparison, a directory exchanged for another between the stat and the open would
  // have its contents deleted.
  if (opened->st_dev != st->st_dev || opened->st_ino != st->st_ino)
    return std::unexpected(InstallerError::transaction_invariant(
        "private leaf " + path + " changed during secure open"));
  auto entries = TRY(list_entries(fd->get(), path));
  // The listing is taken once. An entry added later is not seen, and the final removal of the
  // directory then fails because it is not empty.
  return RemovalFrame{std::move(*fd), path, name, std::move(entries), 0};
}

}  // namespace

// Works depth first: for t holding file a and directory d with file b, it removes a, b, d and then
// t. A leaf that is missing or not a directory is settled by the first begin_removal, leaving the
// stack empty. An error stops at once and keeps what was already removed, so a later call can
// carry on with the rest.
Result<> remove_transaction_tree(int dir_fd, std::string_view leaf, std::string_view full_path) {
  const std::string name = TRY(checked_leaf(leaf));
  // An explicit stack instead of recursion: depth is bounded by the descriptors we may hold, never
  // by the thread's stack.
  std::vector<RemovalFrame> stack;
  if (auto top = TRY(begin_removal(dir_fd, name, std::string(full_path)))) {
    stack.push_back(std::move(*top));
  }
  while (!stack.empty()) {
    RemovalFrame& frame = stack.back();
    if (frame.next < frame.entries.size()) {
      // The name is copied and `next` advanced before the push below, which may reallocate the
      // stack and leave `frame` dangling.
      const std::string child = frame.entries[frame.next++];
      auto next = TRY(begin_removal(frame.fd.get(), child, frame.path + "/" + child));
      if (next) stack.push_back(std::move(*next));
      continue;
    }
    // Path and name are moved out because pop_back destroys the frame. The new top is then the
    // parent directory, or `dir_fd` when the outermost directory was popped.
    const std::string path = std::move(frame.path);
    const std::string child = std::move(frame.name);
    stack.pop_back();
    const int parent = stack.empty() ? dir_fd : stack.back().fd.get();
    if (::unlinkat(parent, child.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(InstallerError::io(path, errno));
  }
  return {};
}

// Opens the parent only; the leaf is returned as a name, not checked for existence, so the caller
// decides what its absence means. `step` labels the errors for the calling operation.
Result<PrivateParent> open_private_parent(std::string_view private_root_path, std::string_view step) {
  auto fail = [&](std::string message) {
    return std::unexpected(InstallerError::host_step(std::string(step), std::move(message)));
  };
  const auto cut = base::split_parent_leaf(private_root_path);
  if (!cut) return fail("private root has no parent");
  const std::string_view leaf = cut->leaf;
  if (leaf.empty() || leaf == "." || leaf == "..") return fail("private root has no leaf");
  const std::string parent(cut->parent);
  if (!nul_free(parent)) return fail("parent contains a NUL byte");
  if (!nul_free(leaf)) return fail("leaf contains a NUL byte");
  auto fd = open_at(AT_FDCWD, parent.c_str(), kDirOpenFlags);
  if (!fd) return std::unexpected(InstallerError::io(parent, fd.error()));
  return PrivateParent{std::move(*fd), parent, std::string(leaf)};
}

// Removes the root only when it is empty, and a root that is already gone counts as success. It
// must be a directory owned by 0:0 with mode exactly 0700, or the call fails without removing it.
Result<> transaction_cleanup(std::string_view private_root_path) {
  const std::string path(private_root_path);
  const PrivateParent parent = TRY(open_private_parent(path, "transaction_cleanup"));
  auto root_fd = open_at(parent.fd.get(), parent.leaf.c_str(), kDirOpenFlags);
  if (!root_fd) {
    if (root_fd.error() == ENOENT) return {};
    return std::unexpected(InstallerError::io(path, root_fd.error()));
  }
  auto st = stat_fd(root_fd->get());
  if (!st) return std::unexpected(InstallerError::io(path, st.error()));
  if (!S_ISDIR(st->st_mode) || st->st_uid != 0 || st->st_gid != 0)
    return std::unexpected(
        InstallerError::host_step("secure_walk", path + " is not the expected 0:0 directory"));
  if ((st->st_mode & 07777) != 0700)
    return std::unexpected(InstallerError::host_step("transaction_cleanup", path + " mode is not 0700"));
  // The kernel refuses to remove a directory that has entries, so no separate listing is needed
  // and an entry added at the last moment is not lost.
  if (::unlinkat(parent.fd.get(), parent.leaf.c_str(), AT_REMOVEDIR) != 0) {
    const int err = errno;
    // Still holding entries (a ledger, another transaction): the root stays, which is success.
    if (err == EEXIST || err == ENOTEMPTY || err == ENOENT) return {};
    return std::unexpected(InstallerError::io(path, err));
  }
  return {};
}

}  // namespace halcyra::os::fs
