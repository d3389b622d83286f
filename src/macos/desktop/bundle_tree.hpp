// Walks of a Desktop bundle tree through directory descriptors: each directory is opened without
// following a link and checked to be the object its listing named, so a name swapped for a link
// while the walk runs is refused instead of followed. At most one descriptor per level is open.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"

namespace halcyra::macos::desktop {

struct TreeEntry {
  int dir_fd;                 // the directory holding the entry (valid during the visit only)
  std::string_view name;      // its name there; empty for the root itself
  const std::string& path;    // root path joined with the relative path, for messages
  std::string_view relative;  // "" for the root, "Contents/Info.plist" below it
  const struct stat& st;      // lstat of the entry
};

// Calls `visit` for the root and then for every entry below it, depth first; directories are
// descended into after their visit. A listing or stat failure is Io at that path. The root must
// be a directory ("{} is not a real directory" under `step`).
Result<> walk_bundle_tree(const std::string& root, std::string_view step,
                          const std::function<Result<>(const TreeEntry&)>& visit);

// The tree holds only directories and single-link regular files without group or other write
// permission. Step "desktop_tree_validation".
Result<> validate_desktop_tree(const std::string& root);
// The same rules for one visited entry.
Result<> check_tree_entry(const TreeEntry& e);

// `dir_fd`/`name` (a path in messages) ends up owned by uid:gid with exactly the nine permission
// bits of `mode`. Step "ownership": a link or a hard-linked file is refused ("{} is a symlink or
// hard-linked file"); a result other than asked is "{} did not retain requested owner/mode".
// Applied through a descriptor opened without following links, so the change lands on the object
// that was checked.
Result<> ensure_owner_mode(int dir_fd, std::string_view name, const std::string& path,
                           std::uint32_t uid, std::uint32_t gid, std::uint32_t mode);

// Every entry owned by uid:gid with its own nine permission bits (set-id and sticky bits
// cleared). Step "desktop_ownership" for links; "ownership" for the changes themselves.
Result<> apply_desktop_ownership(const std::string& root, std::uint32_t uid, std::uint32_t gid);

// Makes the tree durable: the tool that extracted it syncs nothing, and a power cut would otherwise
// leave a published bundle without its files. Every entry is synced (handed to the drive), then one
// full sync of the root flushes the drive's cache, carrying every earlier sync with it: one flush for
// the bundle instead of one per file. An entry that is not the object the walk saw is Io ESTALE.
Result<> sync_desktop_tree(const std::string& root);

// Every entry is owned by uid:gid, else HostStep "desktop_ownership"
// "{} owner is {}:{}, expected {}:{}".
Result<> check_desktop_owner(const std::string& root, std::uint32_t uid, std::uint32_t gid);

// The Desktop at `path` belongs to the account uid, or there is none. The Desktop is one for the
// whole Mac while transactions are per account: a bundle another account (or root) owns is theirs,
// and replacing it would hand it to this account, and its rollback would give the earlier bundle
// this account's ownership. Only the top entry's owner names the account; entries below it of other
// owners are damage the install repairs. HostStep "desktop_ownership" "{} owner is {}:{}, expected
// {}:{}" otherwise.
Result<> check_desktop_account(const std::string& path, std::uint32_t uid, std::uint32_t gid);

// Removes a directory tree below `dir_fd`/`name` through descriptors (never following links);
// absent is success.
Result<> remove_tree_at(int dir_fd, std::string_view name, const std::string& path);

}  // namespace halcyra::macos::desktop
