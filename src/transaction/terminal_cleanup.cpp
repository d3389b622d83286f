/*
 * Deletes transaction directories in two stages: a checked rename to a tombstone name, then
 * removal of the tree under that name. delete_finished_transaction adds a location check before
 * the shared path in delete_root_owned_tree, and resume_interrupted_deletions finds leftover
 * tombstones by their prefix and finishes them. The parent directory is synced after each stage.
 */
#include "transaction/terminal_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/fs/private_leaf.hpp"
#include "platform/sys/syscalls.hpp"
#include "plan/paths.hpp"
#include "transaction/transaction_root.hpp"

namespace halcyra::transaction {

namespace {

constexpr std::string_view kTombstonePrefix = ".halcyra-terminal-cleanup.";

// Device 5 and inode 42 give ".halcyra-terminal-cleanup.5.42". A repeated call with the same
// identity finds the same tombstone without any stored state.
std::string tombstone_name(std::uint64_t dev, std::uint64_t ino) {
  return std::string(kTombstonePrefix) + std::to_string(dev) + "." + std::to_string(ino);
}

Result<> remove_tombstone(int parent_fd, const std::string& parent_path, const std::string& tombstone) {
  TRY(platform::fs::remove_transaction_tree(parent_fd, tombstone, parent_path + "/" + tombstone));
  if (auto s = sys::full_sync(parent_fd); !s) return std::unexpected(InstallerError::io(parent_path, s.error()));
  return {};
}

}  // namespace

// The directory is re-identified by name right before it is moved, in one atomic rename, to a
// tombstone name: a crash leaves either the whole directory under its own name or a tombstone that
// the next run removes before it looks at anything else. Nothing is followed through a link.
Result<> delete_root_owned_tree(std::string_view path, std::uint64_t dev, std::uint64_t ino) {
  platform::fs::PrivateParent parent = TRY(platform::fs::open_private_parent(path, "transaction_cleanup"));
  const std::string tombstone = tombstone_name(dev, ino);
  struct stat st {};
  if (::fstatat(parent.fd.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(InstallerError::io(parent.path, errno));
    // The directory's own name is gone, so an earlier call may have renamed it already; only the
    // removal stage is left.
    return remove_tombstone(parent.fd.get(), parent.path, tombstone);
  }
  // The mask includes the setuid, setgid and sticky bits, so mode 01700 is refused too.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != 0 || st.st_gid != 0 ||
      static_cast<std::uint64_t>(st.st_dev) != dev || static_cast<std::uint64_t>(st.st_ino) != ino) {
    return std::unexpected(InstallerError::host_step("transaction_cleanup_identity",
                                                     "transaction root no longer matches the verified terminal inode"));
  }
  // An existing tombstone of that name makes the rename fail instead of being replaced.
  if (auto moved = sys::rename_noreplace(parent.fd.get(), parent.leaf.c_str(), parent.fd.get(), tombstone.c_str());
      !moved) {
    return std::unexpected(InstallerError::io(std::string(path), moved.error()));
  }
  // The rename must be durable before the tree is emptied, or a crash could bring back the
  // original name over a half-deleted directory.
  if (auto s = sys::full_sync(parent.fd.get()); !s) return std::unexpected(InstallerError::io(parent.path, s.error()));
  return remove_tombstone(parent.fd.get(), parent.path, tombstone);
}

Result<> delete_finished_transaction(const platform::HostLayout& layout, std::uint32_t uid, std::string_view path,
                                     std::uint64_t dev, std::uint64_t ino) {
  const std::string root = per_user_root_path(layout, uid);
  const std::size_t slash = path.rfind('/');
  // For root "/base/501", "/base/501/x" passes, while "/base/501/a/x" and a path without a slash
  // are refused.
  if (slash == std::string_view::npos || !plan::same_path_components(path.substr(0, slash), root)) {
    return std::unexpected(InstallerError::host_step(
        "transaction_cleanup", std::string(path) + " is outside the package transaction root"));
  }
  return delete_root_owned_tree(path, dev, ino);
}

Result<> resume_interrupted_deletions(std::string_view per_user_root) {
  const std::string root(per_user_root);
  const int raw_root = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw_root < 0) return std::unexpected(InstallerError::io(root, errno));
  const sys::UniqueFd root_fd(raw_root);
  // closedir also closes the descriptor given to fdopendir, so the scan gets a duplicate and
  // root_fd stays usable for the removals.
  const int raw = ::fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (raw < 0) return std::unexpected(InstallerError::io(root, errno));
  DIR* d = ::fdopendir(raw);
  if (d == nullptr) {
    ::close(raw);
    return std::unexpected(InstallerError::io(root, errno));
  }
  // Names are collected first so that the directory does not change while it is being read.
  std::vector<std::string> pending;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(kTombstonePrefix)) pending.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(pending.begin(), pending.end());
  // The first failure ends the loop; the remaining tombstones keep their names for a later call.
  for (const std::string& tombstone : pending) TRY(remove_tombstone(root_fd.get(), root, tombstone));
  return {};
}

}  // namespace halcyra::transaction
