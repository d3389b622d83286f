#include "os/fs/managed_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/os_error.hpp"
#include "base/path.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/stale_temporaries.hpp"
#include "os/fs/temp_names.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::os::fs {
namespace {

using sys::UniqueFd;

enum class ComponentKind : std::uint8_t { root, parent, normal };
struct Component {
  ComponentKind kind;
  std::string_view text;
  friend bool operator==(const Component&, const Component&) = default;
};

// Lexical components: a leading "/" is the root, empty and "." components vanish.
std::vector<Component> lexical_components(std::string_view p) {
  std::vector<Component> out;
  for (const std::string_view part : base::path_components(p)) {
    const ComponentKind kind = part == "/" ? ComponentKind::root : part == ".." ? ComponentKind::parent : ComponentKind::normal;
    out.push_back({kind, part});
  }
  return out;
}

// The components after the root, or nullopt when the root is not a component-wise prefix.
std::optional<std::vector<Component>> below_root(std::string_view root, std::string_view path) {
  auto r = lexical_components(root);
  auto p = lexical_components(path);
  if (p.size() < r.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  return std::vector<Component>(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
}

InstallerError step_error(std::string_view step, std::string message) {
  return InstallerError::host_step(std::string(step), std::move(message));
}

// The messages of one walk: the requested path and its components.
struct Walk {
  const ManagedRoot& root;
  std::string_view path;
  const std::vector<std::string>& components;

  std::string target() const { return display_managed_path(root.path, path); }
  // Display form of the directory made of components 0..index.
  std::string current(std::size_t index) const {
    std::string out = "~";
    for (std::size_t i = 0; i <= index && i < components.size(); ++i) out += "/" + components[i];
    return out;
  }

  InstallerError unsafe(std::string_view step, std::size_t index, const struct stat& st,
                        std::string_view reason) const {
    return step_error(step, "first unsafe path is " + current(index) + ": owner " +
                                std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                                ", mode " + octal4(st.st_mode & 0777) + "; reason: " +
                                std::string(reason) + "; requested target " + target());
  }

  InstallerError unchecked(std::string_view step, std::size_t index, int err) const {
    return step_error(step, "requested target " + target() + " could not be checked at " +
                                current(index) + ": " + base::os_error_text(err));
  }

  // Why a directory component could not be opened: what is at the name decides the reason.
  InstallerError open_failure(std::string_view step, std::size_t index, int dir_fd,
                              const std::string& name, int open_err) const {
    auto st = stat_at(dir_fd, name.c_str());
    if (!st) return unchecked(step, index, open_err);
    if (S_ISDIR(st->st_mode))
      return unsafe(step, index, *st,
                    "the directory could not be opened safely: " + base::os_error_text(open_err));
    if (S_ISLNK(st->st_mode)) return unsafe(step, index, *st, "this path is a symlink");
    return unsafe(step, index, *st, "this path is not a directory");
  }

  // Opens the directory this process has just made at `name` and hands it to the user. Between
  // mkdirat and the open the user can exchange the name with any directory of theirs, including
  // one owned by root: only an object proven by its descriptor to be a fresh directory of the
  // effective uid (requested mode at most, empty, on the parent's device) is chowned; anything
  // else is refused and left exactly as it is.
  Result<UniqueFd> open_created(std::string_view step, std::size_t index, int dir_fd,
                                const std::string& name) const {
    auto fd = open_at(dir_fd, name.c_str(), kDirOpenFlags);
    if (!fd) return std::unexpected(open_failure(step, index, dir_fd, name, fd.error()));
    auto st = stat_fd(fd->get());
    if (!st) return std::unexpected(unchecked(step, index, st.error()));
    auto parent = stat_fd(dir_fd);
    if (!parent) return std::unexpected(unchecked(step, index, parent.error()));
    const bool fresh = S_ISDIR(st->st_mode) && st->st_uid == ::geteuid() &&
                       (st->st_mode & 07777 & ~mode_t{0700}) == 0 && st->st_dev == parent->st_dev &&
                       st->st_nlink == 2 && directory_is_empty(fd->get());
    if (!fresh)
      return std::unexpected(
          unsafe(step, index, *st, "the directory just created was replaced before it was secured"));
    if (::fchown(fd->get(), root.uid, root.gid) != 0 || ::fchmod(fd->get(), 0700) != 0)
      return std::unexpected(step_error(
          "secure_mkdir", "requested target " + target() +
                              " could not be assigned its private owner/mode: " + base::os_error_text(errno)));
    return std::move(*fd);
  }

  // Makes the missing directory `name`, already the user's; nullopt when someone else made the name
  // first. Made and handed over under a temporary name and only then renamed into place: a kill at
  // any instant leaves either nothing at `name` or the user's own 0700 directory, never a root-owned
  // one that every later walk would refuse as unsafe. What a kill leaves at the temporary name is
  // swept by the next creation in this directory, once its pid is gone.
  Result<std::optional<UniqueFd>> make_directory(std::string_view step, std::size_t index, int dir_fd,
                                                 const std::string& name) const {
    remove_stale_temporaries(dir_fd, root.uid);
    const std::string temp = managed_mkdir_temp_name();
    if (::mkdirat(dir_fd, temp.c_str(), 0700) != 0)
      return std::unexpected(step_error("secure_mkdir", std::string(path) + ": " + base::os_error_text(errno)));
    UniqueFd fd = TRY(open_created(step, index, dir_fd, temp));
    if (auto moved = sys::rename_noreplace(dir_fd, temp.c_str(), dir_fd, name.c_str()); !moved) {
      // Empty and the user's by now, under a name only this process uses: removed as the next
      // creation here would remove it.
      (void)::unlinkat(dir_fd, temp.c_str(), AT_REMOVEDIR);
      if (moved.error() == EEXIST) return std::nullopt;
      return std::unexpected(
          step_error("secure_mkdir", std::string(path) + ": " + base::os_error_text(moved.error())));
    }
    return std::optional<UniqueFd>(std::move(fd));
  }

  // Opens the directory `name`, made first when it is missing and `create` is set (`created` then
  // says whether this call made it). A failed open is returned as it is, for the caller to judge.
  Result<sys::SysResult<UniqueFd>> open_or_make(std::string_view step, std::size_t index, int dir_fd,
                                                const std::string& name, bool create, bool& created) const {
    auto fd = open_at(dir_fd, name.c_str(), kDirOpenFlags);
    if (fd || !create || fd.error() != ENOENT) return fd;
    if (auto made = TRY(make_directory(step, index, dir_fd, name))) {
      created = true;
      return std::move(*made);
    }
    return open_at(dir_fd, name.c_str(), kDirOpenFlags);
  }

  // Type and owner of an opened directory (always reported as "secure_walk").
  Result<struct stat> owned_directory(std::size_t index, int fd) const {
    auto st = stat_fd(fd);
    if (!st) return std::unexpected(unchecked("secure_walk", index, st.error()));
    if (!S_ISDIR(st->st_mode))
      return std::unexpected(unsafe("secure_walk", index, *st, "this path is not a directory"));
    if (st->st_uid != root.uid || st->st_gid != root.gid)
      return std::unexpected(unsafe("secure_walk", index, *st,
                                    "expected owner " + std::to_string(root.uid) + ":" +
                                        std::to_string(root.gid)));
    return *st;
  }

  // The full check of a directory on the way: owner, then either no group/other write (shared
  // directories such as ~/Library) or exactly 0700, tightened if needed (the product's own).
  Result<> check_directory(std::string_view policy_step, std::size_t index, int fd) const {
    struct stat st = TRY(owned_directory(index, fd));
    if (!is_product_private(components, index)) {
      const auto open = st.st_mode & 022;
      if (open == 022) return std::unexpected(unsafe(policy_step, index, st, "group and other write are allowed"));
      if (open == 020) return std::unexpected(unsafe(policy_step, index, st, "group write is allowed"));
      if (open == 002) return std::unexpected(unsafe(policy_step, index, st, "other write is allowed"));
      return {};
    }
    if ((st.st_mode & 07777) == 0700) return {};
    if (::fchmod(fd, 0700) != 0)
      return std::unexpected(unsafe(policy_step, index, st,
                                    "tightening to private mode 0700 failed: " + base::os_error_text(errno)));
    st = TRY(owned_directory(index, fd));
    if ((st.st_mode & 07777) != 0700)
      return std::unexpected(
          unsafe(policy_step, index, st, "mode must be exactly 0700 after tightening"));
    return {};
  }
};

Result<std::string> nul_free_component(std::string_view path, const std::string& component) {
  if (!nul_free(component))
    return std::unexpected(step_error("secure_root", std::string(path) + " contains a NUL byte"));
  return component;
}

}  // namespace

bool is_product_private(const std::vector<std::string>& components, std::size_t index) {
  if (components.empty() || index >= components.size()) return false;
  if (components[0] == ".halcyra") return true;
  return index >= 2 && components[0] == "Library" && components[1] == "Application Support" &&
         components[2] == "Halcyra";
}

std::string display_managed_path(std::string_view root_path, std::string_view path) {
  auto rest = below_root(root_path, path);
  if (!rest) return "<outside managed home>";
  std::string out = "~";
  for (const auto& c : *rest) {
    out += '/';
    out += c.text;
  }
  return out;
}

Result<std::vector<std::string>> split_managed_path(const ManagedRoot& root, std::string_view path) {
  auto rest = below_root(root.path, path);
  if (!rest)
    return std::unexpected(
        step_error("secure_root", std::string(path) + " escapes " + root.path));
  std::vector<std::string> out;
  out.reserve(rest->size());
  for (const auto& c : *rest) {
    if (c.kind != ComponentKind::normal)
      return std::unexpected(step_error("secure_root", "unsupported component \"" +
                                                           std::string(c.text) + "\" in " +
                                                           std::string(path)));
    out.emplace_back(c.text);
  }
  if (out.empty()) return std::unexpected(step_error("secure_root", "managed path has no leaf"));
  return out;
}

Result<ManagedRoot> secure_root(std::string_view home, std::uint32_t uid, std::uint32_t gid) {
  if (!nul_free(home))
    return std::unexpected(step_error("secure_root", "root path contains a NUL byte"));
  const std::string path(home);
  auto fd = open_at(AT_FDCWD, path.c_str(), kDirOpenFlags);
  if (!fd) return std::unexpected(InstallerError::io(path, fd.error()));
  auto st = stat_fd(fd->get());
  if (!st) return std::unexpected(InstallerError::io(path, st.error()));
  if (!S_ISDIR(st->st_mode) || st->st_uid != uid || st->st_gid != gid)
    return std::unexpected(step_error("secure_walk", path + " is not the expected " +
                                                         std::to_string(uid) + ":" +
                                                         std::to_string(gid) + " directory"));
  return ManagedRoot{std::move(*fd), path, uid, gid};
}

namespace {

enum class Missing : std::uint8_t { fail, create, absent };

// The walk itself; nullopt only with Missing::absent, when a directory on the way does not exist.
Result<std::optional<WalkResult>> walk_components(const ManagedRoot& root, std::string_view path,
                                                  Missing missing) {
  const bool create_missing = missing == Missing::create;
  const auto components = TRY(split_managed_path(root, path));
  const Walk walk{root, path, components};
  const std::string full(path);

  const int dup = ::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(step_error("secure_root", base::os_error_text(errno)));
  UniqueFd current(dup);

  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string name = TRY(nul_free_component(path, components[i]));
    bool created = false;
    auto fd = TRY(walk.open_or_make("secure_walk", i, current.get(), name, create_missing, created));
    if (!fd && missing == Missing::absent && fd.error() == ENOENT) return std::nullopt;
    if (!fd) return std::unexpected(walk.open_failure("secure_walk", i, current.get(), name, fd.error()));
    TRY(walk.check_directory("secure_walk", i, fd->get()));
    if (created) {
      if (auto s = sys::plain_sync(current.get()); !s)
        return std::unexpected(InstallerError::io(full, s.error()));
    }
    current = std::move(*fd);
  }
  std::string leaf = TRY(nul_free_component(path, components.back()));
  return WalkResult{std::move(current), std::move(leaf)};
}

}  // namespace

Result<WalkResult> secure_walk(const ManagedRoot& root, std::string_view path, bool create_missing) {
  auto walked = TRY(walk_components(root, path, create_missing ? Missing::create : Missing::fail));
  return std::move(*walked);
}

Result<std::optional<WalkResult>> secure_walk_existing(const ManagedRoot& root, std::string_view path) {
  return walk_components(root, path, Missing::absent);
}

Result<> secure_mkdir(const ManagedRoot& root, std::string_view path) {
  const auto components = TRY(split_managed_path(root, path));
  const Walk walk{root, path, components};
  const std::size_t index = components.size() - 1;
  const std::string full(path);
  WalkResult parent = TRY(secure_walk(root, path, true));
  const int dir = parent.parent.get();

  bool created = false;
  auto fd = TRY(walk.open_or_make("secure_mkdir", index, dir, parent.leaf, true, created));
  if (!fd) return std::unexpected(walk.open_failure("secure_mkdir", index, dir, parent.leaf, fd.error()));
  TRY(walk.check_directory("secure_validate", index, fd->get()));
  if (created) {
    if (auto s = sys::plain_sync(dir); !s) return std::unexpected(InstallerError::io(full, s.error()));
  }
  return {};
}

}  // namespace halcyra::os::fs
