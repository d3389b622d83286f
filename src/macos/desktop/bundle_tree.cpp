/*
 * Walks a bundle depth first with a stack of open directories, and runs the tree rules, the
 * ownership change, the owner check and the sync as visitors of that one walk. Each name is looked
 * up through its parent's descriptor, handed to the visitor and, if it is a directory, opened
 * afterwards and matched by device and inode with the earlier lookup. Visitors that open an entry
 * themselves repeat that match. The first error of a lookup, an open, a listing or a visitor ends
 * the walk and is returned, so a pass that changes entries can stop with part of the tree done.
 */
#include "macos/desktop/bundle_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "os/fs/fs_util.hpp"
#include "os/fs/list_dir.hpp"
#include "os/fs/private_leaf.hpp"
#include "os/sys/syscalls.hpp"
#include "os/sys/trace_scope.hpp"

namespace halcyra::macos::desktop {


namespace {

// One directory on the walk's current path. `names` is the listing as it was when the directory
// was opened: an entry added later is not visited, and one removed before its turn makes the walk
// fail at its lookup.
struct Frame {
  os::sys::UniqueFd fd;
  std::string path;
  std::string relative;
  std::vector<std::string> names;
  std::size_t next = 0;
};

Result<std::vector<std::string>> list_names(int dir_fd, const std::string& path) {
  auto names = os::fs::list_dir_at(dir_fd);
  if (!names) return std::unexpected(InstallerError::io(path, names.error()));
  return std::move(*names);
}

// Opens a listed directory without following a link and proves it is the object lstat saw.
Result<os::sys::UniqueFd> open_listed_dir(int dir_fd, const std::string& name, const std::string& path,
                                      const struct stat& seen) {
  auto fd = os::fs::open_at(dir_fd, name.c_str(), os::fs::kDirOpenFlags);
  if (!fd) return std::unexpected(InstallerError::io(path, fd.error()));
  auto st = os::fs::stat_fd(fd->get());
  if (!st) return std::unexpected(InstallerError::io(path, st.error()));
  // The open refuses a link, but another real directory could have taken the name since the
  // lookup. Device and inode together tell the two apart.
  if (st->st_dev != seen.st_dev || st->st_ino != seen.st_ino) {
    return std::unexpected(InstallerError::io(path, ESTALE));
  }
  return std::move(*fd);
}

// An empty prefix adds no slash: "" and "Contents" give "Contents", then "Contents" and
// "Info.plist" give "Contents/Info.plist".
std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty()) out += '/';
  out += b;
  return out;
}

}  // namespace

Result<> walk_bundle_tree(const std::string& root, std::string_view step,
                          const std::function<Result<>(const TreeEntry&)>& visit) {
  auto st = os::fs::stat_at(AT_FDCWD, root.c_str());
  if (!st) return std::unexpected(InstallerError::io(root, st.error()));
  // The lookup does not follow links, so a root that is a link to a directory is refused here too.
  if (!S_ISDIR(st->st_mode)) {
    return std::unexpected(InstallerError::host_step(std::string(step), root + " is not a real directory"));
  }
  auto fd = TRY(open_listed_dir(AT_FDCWD, root, root, *st));
  // The root has no parent descriptor in the walk, so it is passed as AT_FDCWD with an empty name.
  // Visitors that open entries use the full path as the leaf in that case.
  TRY(visit(TreeEntry{AT_FDCWD, {}, root, {}, *st}));
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(fd), root, {}, {}, 0});
  stack.back().names = TRY(list_names(stack.back().fd.get(), root));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    // Name, path and relative path are copies of their own: the push_back at the end of the loop
    // may move the frames, after which `top` must not be used. Advancing `next` here lets the walk
    // resume at the following sibling once a child's frame is popped.
    const std::string name = top.names[top.next++];
    const std::string path = top.path + "/" + name;
    const std::string relative = join(top.relative, name);
    auto entry = os::fs::stat_at(top.fd.get(), name.c_str());
    if (!entry) return std::unexpected(InstallerError::io(path, entry.error()));
    TRY(visit(TreeEntry{top.fd.get(), name, path, relative, *entry}));
    // Links, files and special files end here, so nothing but a real directory is opened. The
    // visitor has already run, and a mode or owner it changed does not disturb the match below,
    // which looks at device and inode alone.
    if (!S_ISDIR(entry->st_mode)) continue;
    auto child = TRY(open_listed_dir(top.fd.get(), name, path, *entry));
    auto names = TRY(list_names(child.get(), path));
    stack.push_back(Frame{std::move(child), path, relative, std::move(names), 0});
  }
  return {};
}

Result<> check_tree_entry(const TreeEntry& e) {
  constexpr const char* kStep = "desktop_tree_validation";
  const auto fail = [](std::string m) { return std::unexpected(InstallerError::host_step(kStep, std::move(m))); };
  const mode_t mode = e.st.st_mode;
  if (S_ISDIR(mode)) return {};
  if (S_ISREG(mode)) {
    // The link count is tested for files only, since a directory's count says nothing about hard
    // links. A second name for a file would let its bytes be changed from outside the tree.
    if (e.st.st_nlink != 1) return fail(e.path + " has " + std::to_string(e.st.st_nlink) + " hard links");
    // Either bit is enough to refuse: 0664 fails on the group's bit, 0755 passes.
    if (mode & (S_IWGRP | S_IWOTH)) return fail(e.path + " is group/world writable");
    return {};
  }
  if (S_ISLNK(mode)) return fail(e.path + " is a symlink");
  return fail(e.path + " is a special file");
}

Result<> validate_desktop_tree(const std::string& root) {
  return walk_bundle_tree(root, "desktop_tree_validation", check_tree_entry);
}

Result<> ensure_owner_mode(int dir_fd, std::string_view name, const std::string& path,
                           std::uint32_t uid, std::uint32_t gid, std::uint32_t mode) {
  const auto fail = [&](std::string m) { return std::unexpected(InstallerError::host_step("ownership", std::move(m))); };
  const std::string leaf = name.empty() ? path : std::string(name);
  auto seen = os::fs::stat_at(dir_fd, leaf.c_str());
  if (!seen) return std::unexpected(InstallerError::io(path, seen.error()));
  // Owner and mode belong to the inode, not the name, so changing a file with a second link would
  // also change it wherever that other name lies.
  if (S_ISLNK(seen->st_mode) || (S_ISREG(seen->st_mode) && seen->st_nlink > 1)) {
    return fail(path + " is a symlink or hard-linked file");
  }
  // O_PATH is not enough for fchown/fchmod; a regular file or directory opened read-only is.
  const int flags = S_ISDIR(seen->st_mode) ? os::fs::kDirOpenFlags : os::fs::kReadFlags;
  auto fd = os::fs::open_at(dir_fd, leaf.c_str(), flags);
  if (!fd) return std::unexpected(InstallerError::io(path, fd.error()));
  auto opened = os::fs::stat_fd(fd->get());
  if (!opened) return std::unexpected(InstallerError::io(path, opened.error()));
  // The first look was at a name, this one is at the open object. A name swapped or a link added
  // in between is caught before anything is changed.
  if (opened->st_dev != seen->st_dev || opened->st_ino != seen->st_ino ||
      (S_ISREG(opened->st_mode) && opened->st_nlink > 1)) {
    return fail(path + " is a symlink or hard-linked file");
  }
  // The owner is set before the mode because a change of owner may clear set-id bits; the mode
  // applied last is the one that stays.
  if (::fchown(fd->get(), uid, gid) != 0) return std::unexpected(InstallerError::io(path, errno));
  if (::fchmod(fd->get(), static_cast<mode_t>(mode & 07777)) != 0) return std::unexpected(InstallerError::io(path, errno));
  auto after = os::fs::stat_fd(fd->get());
  if (!after) return std::unexpected(InstallerError::io(path, after.error()));
  // A volume that ignores ownership can accept both calls without keeping the result, so it is
  // read back. The comparison covers the nine permission bits, not the set-id and sticky bits.
  if (after->st_uid != uid || after->st_gid != gid || (after->st_mode & 0777) != (mode & 0777)) {
    return fail(path + " did not retain requested owner/mode");
  }
  return {};
}

// Each directory is changed before it is opened and listed, so the walk goes on under its new
// owner. After a failure the entries already visited keep the new owner, and a second run simply
// goes over them again.
Result<> apply_desktop_ownership(const std::string& root, std::uint32_t uid, std::uint32_t gid) {
  const os::sys::TraceScope trace("ownership");
  return walk_bundle_tree(root, "desktop_ownership", [&](const TreeEntry& e) -> Result<> {
    if (S_ISLNK(e.st.st_mode)) return std::unexpected(InstallerError::host_step("desktop_ownership", e.path + " is a symlink"));
    // Masking to nine bits turns a file of 04755 into 0755.
    return ensure_owner_mode(e.dir_fd, e.name, e.path, uid, gid, e.st.st_mode & 0777);
  });
}

Result<> sync_desktop_tree(const std::string& root) {
  const os::sys::TraceScope trace("tree_sync");
  TRY(walk_bundle_tree(root, "desktop_tree_sync", [](const TreeEntry& e) -> Result<> {
    // A link or special file is passed over without an error: this pass makes contents durable and
    // leaves judging the tree to check_tree_entry.
    if (!S_ISDIR(e.st.st_mode) && !S_ISREG(e.st.st_mode)) return {};
    const std::string leaf = e.name.empty() ? e.path : std::string(e.name);
    auto fd = os::fs::open_at(e.dir_fd, leaf.c_str(), S_ISDIR(e.st.st_mode) ? os::fs::kDirOpenFlags : os::fs::kReadFlags);
    if (!fd) return std::unexpected(InstallerError::io(e.path, fd.error()));
    auto st = os::fs::stat_fd(fd->get());
    if (!st) return std::unexpected(InstallerError::io(e.path, st.error()));
    if (st->st_dev != e.st.st_dev || st->st_ino != e.st.st_ino) return std::unexpected(InstallerError::io(e.path, ESTALE));
    if (auto synced = os::sys::plain_sync(fd->get()); !synced) return std::unexpected(InstallerError::io(e.path, synced.error()));
    return {};
  }));
  // This must stay after the walk, because the flush covers only what was handed to the drive
  // before it. The root's own sync in the walk came first of all, ahead of its children's.
  auto fd = os::fs::open_at(AT_FDCWD, root.c_str(), os::fs::kDirOpenFlags);
  if (!fd) return std::unexpected(InstallerError::io(root, fd.error()));
  if (auto synced = os::sys::full_sync(fd->get()); !synced) return std::unexpected(InstallerError::io(root, synced.error()));
  return {};
}

Result<> check_desktop_owner(const std::string& root, std::uint32_t uid, std::uint32_t gid) {
  return walk_bundle_tree(root, "desktop_ownership", [&](const TreeEntry& e) -> Result<> {
    // A link is refused even when its owner is the expected one.
    if (S_ISLNK(e.st.st_mode) || e.st.st_uid != uid || e.st.st_gid != gid) {
      return std::unexpected(InstallerError::host_step(
          "desktop_ownership", e.path + " owner is " + std::to_string(e.st.st_uid) + ":" +
                                   std::to_string(e.st.st_gid) + ", expected " + std::to_string(uid) +
                                   ":" + std::to_string(gid)));
    }
    return {};
  });
}

Result<> check_desktop_account(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  const auto st = os::fs::stat_at(AT_FDCWD, path.c_str());
  if (!st) {
    if (st.error() == ENOENT) return {};
    return std::unexpected(InstallerError::io(path, st.error()));
  }
  // The group plays no part in the decision and only fills the message: with uid 501 and gid 20
  // expected, 501:80 passes and 0:20 fails.
  if (st->st_uid == uid) return {};
  return std::unexpected(InstallerError::host_step(
      "desktop_ownership", path + " owner is " + std::to_string(st->st_uid) + ":" + std::to_string(st->st_gid) +
                               ", expected " + std::to_string(uid) + ":" + std::to_string(gid)));
}

Result<> remove_tree_at(int dir_fd, std::string_view name, const std::string& path) {
  return os::fs::remove_transaction_tree(dir_fd, name, path);
}

}  // namespace halcyra::macos::desktop
