#include "transaction/terminal_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/fs/private_leaf.hpp"
#include "plan/paths.hpp"
#include "transaction/transaction_root.hpp"

namespace halcyra::transaction {

// The directory is re-identified by name right before removal; the removal itself goes through the
// parent's descriptor and never follows a link.
Result<> delete_root_owned_tree(std::string_view path, std::uint64_t dev, std::uint64_t ino) {
  platform::fs::PrivateParent parent = TRY(platform::fs::open_private_parent(path, "transaction_cleanup"));
  struct stat st {};
  if (::fstatat(parent.fd.get(), parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(InstallerError::io(parent.path, errno));
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != 0 || st.st_gid != 0 ||
      static_cast<std::uint64_t>(st.st_dev) != dev || static_cast<std::uint64_t>(st.st_ino) != ino) {
    return std::unexpected(InstallerError::host_step("transaction_cleanup_identity",
                                                     "transaction root no longer matches the verified terminal inode"));
  }
  return platform::fs::remove_transaction_tree(parent.fd.get(), parent.leaf, path);
}

Result<> delete_finished_transaction(const platform::HostLayout& layout, std::uint32_t uid, std::string_view path,
                                     std::uint64_t dev, std::uint64_t ino) {
  const std::string root = per_user_root_path(layout, uid);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || !plan::same_path_components(path.substr(0, slash), root)) {
    return std::unexpected(InstallerError::host_step(
        "transaction_cleanup", std::string(path) + " is outside the package transaction root"));
  }
  return delete_root_owned_tree(path, dev, ino);
}

Result<> resume_interrupted_deletions(std::string_view) { return {}; }

}  // namespace halcyra::transaction
