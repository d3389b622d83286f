/*
 * Resolves, snapshots and renames names through one directory descriptor of the applications
 * folder. A caller opens the root first and hands it on: open_parent_in_root walks down from that
 * descriptor to the parent of a leaf, and snapshots and staging then work on the pair of
 * descriptor and leaf. WorkDir borrows the root's descriptor number without owning it, so the
 * ApplicationsRoot must outlive each WorkDir made from it. validate_applications_path stands
 * apart: it looks up path strings and holds nothing open, so its answer describes only the moment
 * of the call.
 */
#include "macos/desktop/applications_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <vector>

#include "base/path.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/private_leaf.hpp"
#include "macos/desktop/bundle_tree.hpp"
#include "os/sys/syscalls.hpp"
#include "os/sys/trace_scope.hpp"

namespace halcyra::macos::desktop {


namespace {

// Shared by all threads, so two stages of one process draw different numbers, while the pid in the
// stage name tells processes apart. Relaxed order is enough because no other data is published
// through the counter.
std::atomic<std::uint64_t> stage_counter{0};

InstallerError lock_fail(std::string m) { return InstallerError::host_step("applications_lock", std::move(m)); }
InstallerError path_fail(std::string m) { return InstallerError::host_step("path_validation", std::move(m)); }

// Components of a path after the root: empty components are skipped; "." and ".." are returned as
// they are so that the callers can refuse them.
std::vector<std::string_view> components(std::string_view rest) {
  std::vector<std::string_view> out = base::split_path(rest);
  // With the empty parts gone, "/a//b/" and "/a/b" both give a and b.
  std::erase(out, std::string_view());
  return out;
}

bool normal(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// The rest of `path` after `root` when it lies under it (component-wise), else none.
std::optional<std::string_view> under(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  // A plain prefix test alone would let "/Applications2" pass as lying under "/Applications"; the
  // check of the next character below refuses it.
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  // "/Applications/X.app" leaves "/X.app", and the root itself leaves an empty rest, which is not
  // none. For the root "/" the prefix has already consumed the slash, so "/etc" leaves "etc" and
  // must be let through.
  if (!rest.empty() && rest.front() != '/' && root != "/") return std::nullopt;
  return rest;
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread needs no lock. Uniqueness does not rest on it: WorkDir::make draws
  // again when a name is taken.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Both bounds are inclusive, hence the size less one as the last index.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string s(6, 'A');
  for (char& c : s) c = kAlphabet[pick(gen)];
  return s;
}

}  // namespace

Result<ApplicationsRoot> open_applications_root(const DesktopHost& host) {
  const std::string& path = host.layout.applications;
  auto fd = os::fs::open_at(AT_FDCWD, path.c_str(), os::fs::kDirOpenFlags);
  if (!fd) return std::unexpected(InstallerError::io(path, fd.error()));
  // The stat goes through the descriptor, so owner and mode belong to the directory that is held,
  // even if the path is renamed meanwhile.
  auto st = os::fs::stat_fd(fd->get());
  if (!st) return std::unexpected(InstallerError::io(path, st.error()));
  // Write permission for the group is accepted and for others is not: a root-owned 0775 passes,
  // 0777 fails.
  if (!S_ISDIR(st->st_mode) || (st->st_mode & S_IWOTH) || st->st_uid != 0) {
    return std::unexpected(lock_fail("/Applications is not a trusted root-owned directory"));
  }
  return ApplicationsRoot{path, std::move(*fd)};
}

Result<> validate_applications_path(std::string_view path, std::string_view root) {
  const auto rest = under(path, root);
  if (!rest) return std::unexpected(path_fail(std::string(path) + " escapes " + std::string(root)));
  const auto parts = components(*rest);
  // All components are judged before the first lookup, so a ".." is refused even behind a prefix
  // that does not exist.
  for (auto c : parts) {
    if (!normal(c)) return std::unexpected(path_fail(std::string(path) + " contains traversal"));
  }
  // The walk starts below the root: for "/Applications/A/B" it looks up "/Applications/A", then
  // "/Applications/A/B". Whether the root itself is a link is not examined here.
  std::string prefix(root);
  while (prefix.size() > 1 && prefix.ends_with('/')) prefix.pop_back();
  for (auto c : parts) {
    prefix += '/';
    prefix += c;
    auto st = os::fs::stat_at(AT_FDCWD, prefix.c_str());
    // Nothing can exist below a missing name, so the walk ends in success; the path may name
    // something yet to be created.
    if (!st && st.error() == ENOENT) return {};
    if (!st) return std::unexpected(InstallerError::io(prefix, st.error()));
    if (S_ISLNK(st->st_mode)) return std::unexpected(path_fail(prefix + " is a symlink"));
  }
  return {};
}

Result<ParentInRoot> open_parent_in_root(const ApplicationsRoot& root, std::string_view path) {
  const auto rest = under(path, root.path);
  if (!rest) return std::unexpected(lock_fail("Desktop staging escaped retained root"));
  const auto parts = components(*rest);
  if (parts.empty()) return std::unexpected(lock_fail("Desktop staging has no leaf"));
  // The walk replaces and closes its descriptor at each step, so it starts from a duplicate and
  // the root's own stays open. For a leaf directly in the root, this duplicate is what the caller
  // receives.
  const int copy = ::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(InstallerError::io(root.path, errno));
  os::sys::UniqueFd dir(copy);
  // Stops before the last component: "/Applications/W/Halcyra.app" opens W and returns the leaf
  // "Halcyra.app", which is neither opened nor required to exist.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!normal(parts[i])) return std::unexpected(lock_fail("invalid staging component"));
    // The system call reads a C string, so a name with a NUL inside would be cut there and open a
    // different directory.
    if (!os::fs::nul_free(parts[i])) return std::unexpected(lock_fail("component contains NUL"));
    const std::string name(parts[i]);
    auto next = os::fs::open_at(dir.get(), name.c_str(), os::fs::kDirOpenFlags);
    if (!next) return std::unexpected(InstallerError::io(std::string(path), next.error()));
    dir = std::move(*next);
  }
  const std::string_view leaf = parts.back();
  if (!normal(leaf)) return std::unexpected(lock_fail("invalid staging leaf"));
  if (!os::fs::nul_free(leaf)) return std::unexpected(lock_fail("leaf contains NUL"));
  return ParentInRoot{std::move(dir), std::string(leaf)};
}

Result<NamespaceSnapshot> snapshot_leaf(int dir_fd, std::string_view leaf, const std::string& path) {
  const std::string name(leaf);
  auto st = os::fs::stat_at(dir_fd, name.c_str());
  // A missing name is an answer, not a failure. Other errors are passed on, so that a name that
  // could not be examined is not taken for an absent one.
  if (!st && st.error() == ENOENT) return NamespaceSnapshot{};
  if (!st) return std::unexpected(InstallerError::io(path, st.error()));
  return NamespaceSnapshot{true, os::fs::leaf_identity_of(*st)};
}

Result<NamespaceSnapshot> snapshot_namespace(const ApplicationsRoot& root, std::string_view canonical) {
  auto parent = TRY(open_parent_in_root(root, canonical));
  auto snap = TRY(snapshot_leaf(parent.fd.get(), parent.leaf, std::string(canonical)));
  // An absent name passes, since there may be no bundle yet. A link is refused even when it points
  // at a directory, because the snapshot describes the link itself.
  if (snap.present && !S_ISDIR(snap.id.mode)) {
    return std::unexpected(InstallerError::host_step("desktop_publish", std::string(canonical) + " is not a directory"));
  }
  return snap;
}

Result<> make_private_subdir(int dir_fd, std::string_view name, const std::string& path) {
  const std::string leaf(name);
  // The umask can narrow the mode given here, so owner and mode are set explicitly in the next
  // step. A name that already exists is an error, unlike in WorkDir::make.
  if (::mkdirat(dir_fd, leaf.c_str(), 0777) != 0) return std::unexpected(InstallerError::io(path, errno));
  return ensure_owner_mode(dir_fd, leaf, path, 0, 0, 0700);
}

Result<WorkDir> WorkDir::make(const ApplicationsRoot& root, std::string_view prefix) {
  for (int attempt = 0; attempt < 65'536; ++attempt) {
    const std::string leaf = std::string(prefix) + random_suffix();
    const std::string path = root.path + "/" + leaf;
    if (::mkdirat(root.fd.get(), leaf.c_str(), 0777) != 0) {
      // Only a taken name is worth another draw from the 62^6 possible suffixes; other errors
      // would recur and end the loop at once.
      if (errno == EEXIST) continue;
      return std::unexpected(InstallerError::io(path, errno));
    }
    // From here on the directory is ours to remove, whatever fails next.
    WorkDir dir(root.fd.get(), path, leaf, os::sys::UniqueFd{});
    TRY(ensure_owner_mode(root.fd.get(), leaf, path, 0, 0, 0700));
    auto fd = os::fs::open_at(root.fd.get(), leaf.c_str(), os::fs::kDirOpenFlags);
    if (!fd) return std::unexpected(InstallerError::io(path, fd.error()));
    dir.fd_ = std::move(*fd);
    return dir;
  }
  return std::unexpected(InstallerError::io_text(root.path + "/" + std::string(prefix), "too many temporary files exist"));
}

WorkDir::WorkDir(WorkDir&& other) noexcept
    : root_fd_(std::exchange(other.root_fd_, -1)),
      path_(std::move(other.path_)),
      leaf_(std::move(other.leaf_)),
      fd_(std::move(other.fd_)) {}

WorkDir::~WorkDir() {
  if (root_fd_ < 0) return;
  // Closes the directory's own descriptor first; the removal then goes by leaf name through the
  // borrowed root descriptor, which must still be open.
  fd_ = os::sys::UniqueFd{};
  (void)remove_tree_at(root_fd_, leaf_, path_);
}

Result<Stage> stage_into_applications(const ApplicationsRoot& root, std::string_view source) {
  const os::sys::TraceScope trace("publication");
  auto parent = TRY(open_parent_in_root(root, source));
  const std::string leaf = ".halcyra-desktop-publish." + std::to_string(::getpid()) + "." +
                           std::to_string(stage_counter.fetch_add(1, std::memory_order_relaxed));
  // The rename moves the directory entry without copying data, so source and root must be on one
  // filesystem. A leftover stage with the same pid and number makes it fail instead of being
  // overwritten. The returned Stage is only two strings: its destruction removes nothing.
  auto moved = os::sys::rename_noreplace(parent.fd.get(), parent.leaf.c_str(), root.fd.get(), leaf.c_str());
  if (!moved) return std::unexpected(InstallerError::io(std::string(source), moved.error()));
  return Stage{root.path + "/" + leaf, leaf};
}

Result<> sync_applications(const ApplicationsRoot& root, const std::string& path_for_error) {
  // A rename changes the entries of the root directory, so that directory is what has to reach the
  // disk; the path only serves the error message.
  auto synced = os::sys::full_sync(root.fd.get());
  if (!synced) return std::unexpected(InstallerError::io(path_for_error, synced.error()));
  return {};
}

}  // namespace halcyra::macos::desktop
