#include "transaction/transaction_root.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "base/sha256.hpp"
#include "errors/invariant.hpp"
#include "base/path.hpp"
#include "os/fs/claim_name.hpp"
#include "os/fs/fs_util.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::transaction {
namespace {

namespace fs = os::fs;
using os::sys::UniqueFd;

constexpr int kTransactionDirFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// A lock won on a file that its previous holder unlinked meanwhile is retried on the new file;
// more than a few such races in a row means something keeps deleting the file.
constexpr int kLockAttempts = 8;

std::unexpected<InstallerError> io(const std::string& path, int err) {
  return std::unexpected(InstallerError::io(path, err));
}
std::unexpected<InstallerError> coordinator_error(std::string message) {
  return std::unexpected(InstallerError::host_step("transaction_coordinator_lock", std::move(message)));
}

std::uint32_t euid() { return static_cast<std::uint32_t>(::geteuid()); }
std::uint32_t egid() { return static_cast<std::uint32_t>(::getegid()); }
std::uint32_t permissions(const struct stat& st) { return static_cast<std::uint32_t>(st.st_mode & 07777); }

bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens (creating when absent) a lock leaf: a regular single-link 0600 file of uid:gid. A file
// created by this process belongs to its euid:egid, so creating one for another owner is refused
// instead of producing a lock that the checks would then reject.
Result<UniqueFd> open_lock_leaf(int dir_fd, const std::string& dir_path, std::string_view leaf,
                                std::uint32_t uid, std::uint32_t gid) {
  const std::string name(leaf);
  const std::string full = base::join_path(dir_path, leaf);
  auto st = fs::stat_at(dir_fd, name.c_str());
  if (!st) {
    if (st.error() != ENOENT) return io(full, st.error());
    if (uid != euid() || gid != egid())
      return invariant("cannot create private lock " + full + " as a different owner");
    auto created = fs::open_at(dir_fd, name.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created) {
      if (::fchmod(created->get(), 0600) != 0) return io(full, errno);
    } else if (created.error() != EEXIST) {
      return io(full, created.error());
    }
  }
  return fs::private_leaf_open(dir_fd, full, leaf, uid, gid, fs::LeafAccess::read_write,
                               fs::LeafMode::data);
}

// The secure open shared by a new run and recovery: the name must be a real 0700 directory of
// the executor, and the opened descriptor must be that same directory.
Result<PrivateDir> secure_open_transaction_dir(int parent_fd, const std::string& leaf,
                                               const std::string& full) {
  auto named = fs::stat_at(parent_fd, leaf.c_str());
  if (!named) return io(full, named.error());
  if (!S_ISDIR(named->st_mode))
    return invariant("recovery transaction root " + full + " is not an existing real directory");
  if (named->st_uid != euid() || named->st_gid != egid() || permissions(*named) != 0700)
    return invariant("recovery transaction root " + full +
                     " is not owned by the executor with mode 0700");
  auto fd = fs::open_at(parent_fd, leaf.c_str(), kTransactionDirFlags);
  if (!fd) return io(full, fd.error());
  auto opened = fs::stat_fd(fd->get());
  if (!opened) return io(full, opened.error());
  if (!same_object(*named, *opened) || opened->st_uid != named->st_uid ||
      opened->st_gid != named->st_gid || permissions(*opened) != 0700)
    return invariant("recovery transaction root " + full + " changed during secure open");
  return PrivateDir{full, std::move(*fd), euid(), egid()};
}

}  // namespace

std::string per_user_root_path(const os::HostLayout& layout, std::uint32_t uid) {
  return base::join_path(layout.transaction_base, std::to_string(uid));
}

Result<PrivateDir> open_private_root(std::string_view path, const ReportLine& report) {
  const std::string full(path);
  const fs::PrivateParent parent = TRY(fs::open_private_parent(full, "transaction_root"));
  const char* leaf = parent.leaf.c_str();
  // The base root's folder is "/private/var/tmp", where any account could have taken the name first.
  const fs::ClaimedName claimed =
      TRY(fs::claim_root_directory(parent.fd.get(), parent.path, parent.leaf, "transaction_root"));
  if (claimed.moved_aside && report) report(fs::moved_aside_line(*claimed.moved_aside));
  const bool created = claimed.created;
  auto not_expected = [&] {
    return std::unexpected(
        InstallerError::host_step("transaction_root", full + " is not the expected 0:0 directory"));
  };
  auto fd = fs::open_at(parent.fd.get(), leaf, fs::kDirOpenFlags);
  if (!fd) {
    // A symbolic link or a file at the name (ELOOP or ENOTDIR, depending on the system).
    if (fd.error() == ELOOP || fd.error() == ENOTDIR) return not_expected();
    return io(full, fd.error());
  }
  if (created && (::fchown(fd->get(), 0, 0) != 0 || ::fchmod(fd->get(), 0700) != 0))
    return io(full, errno);
  auto st = fs::stat_fd(fd->get());
  if (!st) return io(full, st.error());
  if (!S_ISDIR(st->st_mode) || st->st_uid != 0 || st->st_gid != 0) return not_expected();
  // An existing root is never repaired: a wrong mode means someone else made or changed it.
  if (permissions(*st) != 0700)
    return std::unexpected(InstallerError::host_step(
        "transaction_root", "existing private root " + full + " is not exact mode 0700"));
  if (created) {
    if (auto s = os::sys::full_sync(parent.fd.get()); !s) return io(full, s.error());
  }
  return PrivateDir{full, std::move(*fd), 0, 0};
}

Result<CoordinatorGuard> acquire_coordinator_lock(std::string_view per_user_root) {
  const std::string full(per_user_root);
  const fs::PrivateParent parent = TRY(fs::open_private_parent(full, "transaction_root"));
  auto named = fs::stat_at(parent.fd.get(), parent.leaf.c_str());
  if (!named) return io(full, named.error());
  if (!S_ISDIR(named->st_mode) || named->st_uid != 0 || named->st_gid != 0 ||
      permissions(*named) != 0700)
    return coordinator_error("coordinator root is not the expected private directory");
  auto root = fs::open_at(parent.fd.get(), parent.leaf.c_str(), fs::kDirOpenFlags);
  if (!root) return io(full, root.error());
  auto opened = fs::stat_fd(root->get());
  if (!opened) return io(full, opened.error());
  if (!same_object(*named, *opened) || opened->st_uid != 0 || opened->st_gid != 0 ||
      permissions(*opened) != 0700)
    return coordinator_error("coordinator root changed during secure open");

  const std::string lock_name(kCoordinatorLockLeaf);
  const std::string lock_path = base::join_path(full, kCoordinatorLockLeaf);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    UniqueFd lock = TRY(open_lock_leaf(root->get(), full, kCoordinatorLockLeaf, 0, 0));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
      return coordinator_error("another package transaction owns the console user: " +
                               base::os_error_text(errno));
    // The holder before us unlinks the file while it still holds the lock. If the name no longer
    // leads to the inode we locked, a third run may lock the new file: ours protects nothing.
    auto locked = fs::stat_fd(lock.get());
    if (!locked) return io(lock_path, locked.error());
    auto current = fs::stat_at(root->get(), lock_name.c_str());
    if (current && same_object(*current, *locked))
      return CoordinatorGuard{full, std::move(*root), std::move(lock)};
    if (!current && current.error() != ENOENT) return io(lock_path, current.error());
  }
  return coordinator_error("another package transaction owns the console user: " +
                           base::os_error_text(EWOULDBLOCK));
}

Result<> release_coordinator_lock(CoordinatorGuard guard) {
  const std::string lock_path = base::join_path(guard.root_path, kCoordinatorLockLeaf);
  const std::string lock_name(kCoordinatorLockLeaf);
  auto fail = [&](int err) {
    return std::unexpected(InstallerError::host_step("transaction_coordinator_unlock",
                                                     lock_path + ": " + base::os_error_text(err)));
  };
  // Unlink first, unlock second: a run that opened the file before the unlink then finds, after
  // winning the lock, that the name is gone and starts over on a fresh file.
  auto locked = fs::stat_fd(guard.lock.get());
  if (!locked) return fail(locked.error());
  auto named = fs::stat_at(guard.root.get(), lock_name.c_str());
  if (named && same_object(*named, *locked)) {
    if (::unlinkat(guard.root.get(), lock_name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
  } else if (!named && named.error() != ENOENT) {
    return fail(named.error());
  }
  if (::flock(guard.lock.get(), LOCK_UN) != 0) return fail(errno);
  return {};
}

InstallerError coordinator_release_failure(const InstallerError& run_error,
                                           const InstallerError& release_error) {
  return InstallerError::transaction_failed(
      "transaction_coordinator_release",
      run_error.message() + "; coordinator release failed: " + release_error.message());
}

Result<std::string> transaction_leaf(const std::optional<std::string>& target_version,
                                     std::string_view installer_target,
                                     std::string_view manifest_bytes) {
  std::string leaf = target_version ? *target_version : std::string("unknown");
  leaf += '-';
  leaf += installer_target;
  leaf += '-';
  leaf += std::string_view(base::sha256_hex(manifest_bytes)).substr(0, 16);
  if (leaf.find('/') != std::string::npos || !fs::nul_free(leaf))
    return invariant("transaction leaf " + leaf + " is not a single path component");
  return leaf;
}

Result<PrivateDir> open_transaction_directory(std::string_view path) {
  const std::string full(path);
  const fs::PrivateParent parent = TRY(fs::open_private_parent(full, "transaction_root"));
  const char* leaf = parent.leaf.c_str();
  auto st = fs::stat_at(parent.fd.get(), leaf);
  if (!st && st.error() == ENOENT) {
    if (::mkdirat(parent.fd.get(), leaf, 0700) == 0) {
      auto fd = fs::open_at(parent.fd.get(), leaf, kTransactionDirFlags);
      if (!fd) return io(full, fd.error());
      if (::fchmod(fd->get(), 0700) != 0) return io(full, errno);
      // The journal written inside must not outlive a crash that loses its directory's entry.
      if (auto s = os::sys::full_sync(parent.fd.get()); !s) return io(full, s.error());
    } else if (errno != EEXIST) {
      return io(full, errno);
    }
    st = fs::stat_at(parent.fd.get(), leaf);
  }
  if (!st) return io(full, st.error());
  if (!S_ISDIR(st->st_mode))
    return invariant("refusing non-directory or symlink transaction path " + full);
  if (st->st_uid != euid() || st->st_gid != egid() || permissions(*st) != 0700)
    return invariant("private transaction directory " + full +
                     " is not owned by the executor with mode 0700");
  return secure_open_transaction_dir(parent.fd.get(), parent.leaf, full);
}

Result<PrivateDir> open_existing_transaction_directory(std::string_view path) {
  const std::string full(path);
  const fs::PrivateParent parent = TRY(fs::open_private_parent(full, "transaction_root"));
  return secure_open_transaction_dir(parent.fd.get(), parent.leaf, full);
}

Result<TransactionLock> acquire_transaction_lock(const PrivateDir& transaction_dir) {
  const std::string lock_path = transaction_dir.leaf_path(kTransactionLockLeaf);
  UniqueFd lock = TRY(open_lock_leaf(transaction_dir.fd.get(), transaction_dir.path,
                                     kTransactionLockLeaf, transaction_dir.uid, transaction_dir.gid));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return invariant("another installer transaction owns " + lock_path + ": " +
                     base::os_error_text(errno));
  return TransactionLock{lock_path, std::move(lock)};
}

Result<PrivateDir> open_private_subdir(const PrivateDir& dir, std::string_view name) {
  const std::string full = dir.leaf_path(name);
  const std::string leaf(name);
  if (!fs::nul_free(name) || name.find('/') != std::string_view::npos) return io(full, EINVAL);
  bool created = false;
  if (::mkdirat(dir.fd.get(), leaf.c_str(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return io(full, errno);
  }
  auto fd = fs::open_at(dir.fd.get(), leaf.c_str(), kTransactionDirFlags);
  if (!fd) return io(full, fd.error());
  // A umask wider than 077 must not make a fresh directory fail its own check.
  if (created && ::fchmod(fd->get(), 0700) != 0) return io(full, errno);
  auto st = fs::stat_fd(fd->get());
  if (!st) return io(full, st.error());
  if (!S_ISDIR(st->st_mode) || permissions(*st) != 0700 || st->st_uid != dir.uid ||
      st->st_gid != dir.gid)
    return invariant("transaction directory " + full + " is not an exact " +
                     std::to_string(dir.uid) + ":" + std::to_string(dir.gid) +
                     " mode 0700 directory");
  if (created) {
    if (auto s = os::sys::full_sync(fd->get()); !s) return io(full, s.error());
    if (auto s = os::sys::full_sync(dir.fd.get()); !s) return io(dir.path, s.error());
  }
  return PrivateDir{full, std::move(*fd), dir.uid, dir.gid};
}

Result<> remove_per_user_root_if_empty(std::string_view per_user_root) {
  return fs::transaction_cleanup(per_user_root);
}

}  // namespace halcyra::transaction
