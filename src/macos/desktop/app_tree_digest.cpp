#include "macos/desktop/app_tree_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/sha256.hpp"
#include "os/fs/fs_util.hpp"
#include "macos/desktop/bundle_tree.hpp"
#include "os/sys/trace_scope.hpp"

namespace halcyra::macos::desktop {


namespace {

constexpr std::size_t kBlock = 1 << 20;

struct Collected {
  std::string relative;
  std::uint32_t permissions = 0;
  bool directory = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

InstallerError read_fail(std::string m) { return InstallerError::host_step("file_read", std::move(m)); }

// Hashes one file's length and bytes. The file is opened without following a final link and must
// be the very object the walk collected; its length is taken from the open descriptor and the
// bytes read must match it, so a file that grows or shrinks underneath is refused, not misdigested.
Result<> hash_file(base::Sha256& sha, int root_fd, const Collected& c, const std::string& path,
                   char* buffer) {
  auto fd = os::fs::open_at(root_fd, c.relative.c_str(), os::fs::kReadFlags);
  if (!fd) return std::unexpected(InstallerError::io(path, fd.error()));
  auto st = os::fs::stat_fd(fd->get());
  if (!st) return std::unexpected(InstallerError::io(path, st.error()));
  if (!S_ISREG(st->st_mode) || st->st_dev != c.dev || st->st_ino != c.ino) {
    return std::unexpected(read_fail(path + " is not a regular file"));
  }
  if (st->st_nlink != 1) return std::unexpected(read_fail(path + " is hard-linked"));
  const auto length = static_cast<std::uint64_t>(st->st_size);
  sha.update_be(length);
  std::uint64_t seen = 0;
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer, kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(InstallerError::io(path, errno));
    if (n == 0) break;
    seen += static_cast<std::uint64_t>(n);
    if (seen > length) break;
    sha.update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  if (seen != length) return std::unexpected(read_fail(path + " changed while it was read"));
  return {};
}

}  // namespace

Result<std::string> desktop_app_tree_digest(const std::string& root) {
  const os::sys::TraceScope trace("digest");
  // One walk both validates (the rules of validate_desktop_tree, with its messages) and collects.
  std::vector<Collected> entries;
  TRY(walk_bundle_tree(root, "desktop_tree_validation", [&](const TreeEntry& e) -> Result<> {
    TRY(check_tree_entry(e));
    entries.push_back(Collected{std::string(e.relative), static_cast<std::uint32_t>(e.st.st_mode & 0777),
                                S_ISDIR(e.st.st_mode), e.st.st_dev, e.st.st_ino});
    return {};
  }));
  std::sort(entries.begin(), entries.end(),
            [](const Collected& a, const Collected& b) { return a.relative < b.relative; });

  auto root_fd = os::fs::open_at(AT_FDCWD, root.c_str(), os::fs::kDirOpenFlags);
  if (!root_fd) return std::unexpected(InstallerError::io(root, root_fd.error()));
  const std::unique_ptr<char[]> buffer(new char[kBlock]);
  base::Sha256 sha;
  sha.update(std::string_view("halcyra-app-tree-v1\0", 20));
  for (const Collected& c : entries) {
    sha.update_be(std::uint64_t{c.relative.size()});
    sha.update(c.relative);
    sha.update_be(c.permissions);
    if (c.directory) {
      sha.update(std::string_view("D", 1));
      continue;
    }
    sha.update(std::string_view("F", 1));
    // The root itself is never a file: the tree check proved it a directory.
    TRY(hash_file(sha, root_fd->get(), c, root + "/" + c.relative, buffer.get()));
  }
  return sha.finish_hex();
}

}  // namespace halcyra::macos::desktop
