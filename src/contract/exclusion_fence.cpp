#include "contract/exclusion_fence.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.hpp"
#include "contract/generation_slots.hpp"
#include "os/fs/claim_name.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/private_leaf.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::contract {
namespace {

namespace fs = os::fs;
using os::sys::UniqueFd;

// A lock folder is opened as it stands: never through a final symbolic link, only as a directory.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

constexpr std::string_view kAlreadyActive = "install/uninstall mutation is already active: ";
constexpr std::string_view kAccountLockHeld =
    "install/uninstall mutation is already active: the account's own lock is held";

InstallerError step_error(std::string detail) {
  return InstallerError::host_step(std::string(kExclusionStep), std::move(detail));
}
std::unexpected<InstallerError> fail(std::string_view message) {
  return std::unexpected(step_error(std::string(message)));
}
std::unexpected<InstallerError> fail(std::string_view message, int errno_value) {
  return std::unexpected(step_error(std::string(message) + base::os_error_text(errno_value)));
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool parent_mode_acceptable(mode_t mode, const FenceRequest& r, bool created) {
  if (created) return true;
  const mode_t expected = r.expected_parent_mode;
  const bool exact = (expected & 07000) != 0
                         ? (mode & 07777) == expected
                         : (mode & 0777) == (expected & 0777);
  // A folder a root run created but did not live to seal: the next root run seals it.
  return exact || (r.create_and_seal_parent && (mode & 0777) == 0700);
}

bool parent_acceptable(const struct stat& st, const FenceRequest& r, bool created) {
  return S_ISDIR(st.st_mode) && st.st_uid == r.expected_parent_uid &&
         st.st_gid == r.expected_parent_gid && parent_mode_acceptable(st.st_mode, r, created);
}

// Steps up to the retained folder descriptor: the folder exists (or was created), is a real directory
// with the expected owner and mode, and the descriptor is that same directory.
struct OpenedParent {
  UniqueFd fd;
};
Result<std::optional<OpenedParent>> open_parent(const FenceRequest& r, const FenceReport& report) {
  struct stat before {};
  bool created = false;
  if (r.create_and_seal_parent) {
    // The folder's own folder is "/private/var/tmp": another account may have taken the name first.
    auto claimed = [&]() -> Result<fs::ClaimedName> {
      const fs::PrivateParent outer = TRY(fs::open_private_parent(r.parent, kExclusionStep));
      return fs::claim_root_directory(outer.fd.get(), outer.path, outer.leaf, kExclusionStep);
    }();
    if (!claimed) {
      if (const auto* failed = claimed.error().as<errors::kinds::Io>())
        return fail("create install/uninstall exclusion directory " + r.parent + ": " + failed->os_error);
      return std::unexpected(std::move(claimed).error());
    }
    created = claimed->created;
    if (claimed->moved_aside && report) report(fs::moved_aside_line(*claimed->moved_aside));
  }
  if (::lstat(r.parent.c_str(), &before) != 0) {
    if (errno != ENOENT || r.create_and_seal_parent) return fail("inspect exclusion directory: ", errno);
    return std::nullopt;
  }
  if (!parent_acceptable(before, r, created))
    return fail("install/uninstall exclusion parent has the wrong identity or mode");

  auto dir = fs::open_at(AT_FDCWD, r.parent.c_str(), kFolderFlags);
  if (!dir) return fail("open exclusion directory: ", dir.error());
  const auto opened = fs::stat_fd(dir->get());
  if (!opened) return fail("inspect opened exclusion directory: ", opened.error());
  if (!same_inode(before, *opened) || !parent_acceptable(*opened, r, created))
    return fail("install/uninstall exclusion parent changed during retained open");
  return OpenedParent{std::move(*dir)};
}

struct OpenedLeaf {
  UniqueFd fd;
  bool created = false;
};
Result<std::optional<OpenedLeaf>> open_leaf(int dir, const FenceRequest& r) {
  constexpr int kExisting = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  if (r.create_leaf) {
    auto fd = fs::open_at(dir, r.leaf.c_str(), kExisting | O_CREAT | O_EXCL, 0600);
    if (fd) {
      // The creation mode passed through the umask; the lock file's mode is not negotiable.
      if (::fchmod(fd->get(), 0600) != 0) return fail("set exclusion fence mode: ", errno);
      return OpenedLeaf{std::move(*fd), true};
    }
    if (fd.error() != EEXIST) return fail("secure-create exclusion fence: ", fd.error());
    auto existing = fs::open_at(dir, r.leaf.c_str(), kExisting);
    if (!existing) return fail("secure-open exclusion fence: ", existing.error());
    return OpenedLeaf{std::move(*existing), false};
  }
  auto fd = fs::open_at(dir, r.leaf.c_str(), kExisting);
  if (!fd) {
    if (fd.error() == ENOENT) return std::nullopt;
    return fail("secure-open exclusion fence: ", fd.error());
  }
  return OpenedLeaf{std::move(*fd), false};
}

// A private single-link file of the target user, or the empty root-owned file a root run has just
// created and not yet handed over (it may have died before the hand-over).
bool fence_file_acceptable(const struct stat& st, const FenceRequest& r) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 0777) != 0600) return false;
  if (st.st_uid == r.target_uid && st.st_gid == r.target_gid) return true;
  return st.st_uid == 0 && st.st_gid == 0 && st.st_size == 0 && ::geteuid() == 0;
}

// Reads up to `want` bytes from offset 0; fewer only at end of file.
Result<std::size_t> read_prefix(int fd, std::byte* out, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, out + got, want - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read durable exclusion generations: ", errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::uint64_t> advance_generation(int fd, off_t size) {
  GenerationAdvance advance;
  if (size == 0) {
    // A fresh file: a baseline 0 on the right makes the general advance below produce generation 1.
    TRY(write_generation_slot(fd, 1, 0, "baseline slot"));
    advance = GenerationAdvance{1, 0, 1};
  } else {
    std::array<std::byte, kGenerationFileSize> bytes{};
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(size), bytes.size());
    if (TRY(read_prefix(fd, bytes.data(), want)) < want) return fail("durable exclusion generation read was short");
    auto planned = plan_generation_advance(std::span(bytes.data(), want));
    if (!planned) return fail(describe(planned.error()));
    advance = *planned;
  }
  // Candidate first, mirror second: a crash in between leaves the candidate one ahead and valid, a
  // torn candidate fails its check and the untouched newest slot still stands.
  TRY(write_generation_slot(fd, advance.candidate_slot, advance.generation, "candidate generation slot"));
  TRY(write_generation_slot(fd, advance.mirror_slot, advance.generation, "mirrored generation slot"));
  return advance.generation;
}

// User mode, after the account lock is held: a shared fence handed to this account meanwhile means a
// root run is starting, and it will find this lock held only if we stop now.
Result<> check_no_shared_fence(const ResolvedExclusionGuard& shared) {
  auto dir = fs::open_at(AT_FDCWD, shared.path.c_str(), kFolderFlags);
  if (!dir) {
    if (dir.error() == ENOENT || dir.error() == ENOTDIR || dir.error() == ELOOP) return {};
    return fail("open shared install lock folder: ", dir.error());
  }
  const auto st = fs::stat_fd(dir->get());
  if (!st) return fail("inspect shared install lock folder: ", st.error());
  if (st->st_uid != 0 || st->st_gid != 0) return {};
  if (const auto leaf = fs::stat_at(dir->get(), shared.leaf.c_str()); !leaf) {
    if (leaf.error() == ENOENT) return {};
    return fail("inspect shared install lock: ", leaf.error());
  }
  return fail(std::string(kAlreadyActive) +
              "an installer handed this account a shared lock while it was starting");
}

// A root run that loses to the account lock takes back a shared fence file it created itself, so a
// failed first run leaves no file behind; only the very file it holds is removed.
void unlink_own_fence(const ExclusionFence& fence) {
  const auto held = fs::stat_fd(fence.fd.get());
  if (!held) return;
  const auto named = fs::stat_at(AT_FDCWD, fence.path.c_str());
  if (named && same_inode(*held, *named)) (void)::unlink(fence.path.c_str());
}

std::optional<ResolvedExclusionGuard> host_guard(const os::HostLayout& layout,
                                                 std::string_view role, std::uint32_t uid) {
  auto guard = resolve_exclusion_guard(role, uid);
  if (!guard || guard->policy != kExclusionFencePolicy) return std::nullopt;
  guard->path = layout.host_path(guard->path);
  return guard;
}

// Root's run, before it probes the account lock: the lock's name lies in the world-writable sticky
// folder, where any local account can take "halcyra-install-uninstall.{uid}.generation.fence" of
// another uid first and so stop that account's own runs, which cannot remove it. Root can: another
// account's entry there is renamed, without replacing anything and never followed or deleted, to a
// name recording its owner and inode, and reported. The console user's own entry, or root's, stays.
void reclaim_account_lock_name(const ResolvedExclusionGuard& account, std::uint32_t uid, const FenceReport& report) {
  auto dir = fs::open_at(AT_FDCWD, account.path.c_str(), kFolderFlags);
  if (!dir) return;
  const auto folder = fs::stat_fd(dir->get());
  // The probe refuses a folder that is not root's sticky one; nothing to reclaim in it.
  if (!folder || (folder->st_mode & 07777) != 01777 || folder->st_uid != 0 || folder->st_gid != 0) return;
  if (account.leaf.find('\0') != std::string::npos) return;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto named = fs::stat_at(dir->get(), account.leaf.c_str());
    if (!named || named->st_uid == uid || named->st_uid == 0) return;
    const fs::MovedAside moved{account.path + "/" + account.leaf, {}, named->st_uid,
                               static_cast<std::uint64_t>(named->st_ino)};
    const std::string aside = fs::foreign_aside_name(account.leaf, moved.uid, moved.ino);
    if (auto r = os::sys::rename_noreplace(dir->get(), account.leaf.c_str(), dir->get(), aside.c_str()); !r) {
      if (r.error() == EEXIST) continue;
      return;  // left for the probe, which counts only this account's lock
    }
    // The name may have changed hands between the look and the rename (the account removed its entry
    // and the console user's own run made its lock there): what was moved must be what was seen.
    const auto taken = fs::stat_at(dir->get(), aside.c_str());
    if (!taken || taken->st_ino != named->st_ino || taken->st_uid != named->st_uid) {
      (void)os::sys::rename_noreplace(dir->get(), aside.c_str(), dir->get(), account.leaf.c_str());
      return;
    }
    (void)os::sys::full_sync(dir->get());
    if (report) report(fs::moved_aside_line(fs::MovedAside{moved.from, account.path + "/" + aside, moved.uid, moved.ino}));
  }
}

// Probes the account lock while holding the shared fence; on a conflict or a probe failure the fence
// is released (and, if `unlink_created`, a file this run created is removed first).
Result<ExclusionFence> keep_unless_account_locked(ExclusionFence fence,
                                                  const ResolvedExclusionGuard& account,
                                                  std::uint32_t uid, bool unlink_created) {
  auto probe = probe_account_lock(account, uid);
  if (probe && *probe == AccountLockState::NotHeld) return fence;
  if (unlink_created && fence.created) unlink_own_fence(fence);
  release_install_uninstall_exclusion(std::move(fence));
  if (!probe) return std::unexpected(std::move(probe).error());
  return fail(kAccountLockHeld);
}

}  // namespace

Result<> write_generation_slot(int fd, std::size_t index, std::uint64_t generation,
                                    std::string_view label) {
  const GenerationSlot slot = encode_generation_slot(generation);
  std::size_t done = 0;
  while (done < slot.size()) {
    ssize_t n = ::pwrite(fd, slot.data() + done, slot.size() - done,
                         static_cast<off_t>(index * kGenerationSlotSize + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("persist exclusion generation slot: ", errno);
    }
    if (n == 0) return fail("persist exclusion generation slot made no progress");
    done += static_cast<std::size_t>(n);
  }
  if (auto synced = os::sys::full_sync(fd); !synced)
    return fail("persist exclusion " + std::string(label) + ": ", synced.error());
  return {};
}

std::optional<std::uint64_t> read_active_generation(int fd) {
  const auto st = fs::stat_fd(fd);
  if (!st || st->st_size != static_cast<off_t>(kGenerationFileSize)) return std::nullopt;
  std::array<std::byte, kGenerationFileSize> bytes{};
  auto got = read_prefix(fd, bytes.data(), bytes.size());
  if (!got || *got != bytes.size()) return std::nullopt;
  return settled_generation(bytes);
}

Result<std::optional<ExclusionFence>> acquire_exclusion_fence(const FenceRequest& r, const FenceReport& report) {
  if (r.leaf.empty() || r.leaf.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return fail("install/uninstall exclusion leaf is not a single path component");

  auto parent = TRY(open_parent(r, report));
  if (!parent) return std::nullopt;
  UniqueFd dir = std::move(parent->fd);

  auto leaf = TRY(open_leaf(dir.get(), r));
  if (!leaf) return std::nullopt;
  UniqueFd fd = std::move(leaf->fd);
  const bool created = leaf->created;

  const auto opened = fs::stat_fd(fd.get());
  if (!opened) return fail("inspect exclusion fence: ", opened.error());
  const struct stat& st = *opened;
  if (!fence_file_acceptable(st, r))
    return fail("install/uninstall exclusion fence is not a private single-link owner file");

  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(kAlreadyActive, errno);

  if (st.st_uid == 0 && st.st_gid == 0 && ::fchown(fd.get(), r.target_uid, r.target_gid) != 0)
    return fail("finalize exclusion fence owner: ", errno);

  const auto locked = fs::stat_fd(fd.get());
  if (!locked) return fail("inspect locked exclusion fence: ", locked.error());
  if (locked->st_uid != r.target_uid || locked->st_gid != r.target_gid)
    return fail("locked exclusion fence owner does not match the target user");
  // The lock protects nothing unless it is on the file that the name still designates.
  const auto named = fs::stat_at(dir.get(), r.leaf.c_str());
  if (!named || named->st_nlink != 1 || !same_inode(*named, *locked))
    return fail("locked exclusion fence path was unlinked or replaced");

  const std::uint64_t generation = TRY(advance_generation(fd.get(), locked->st_size));

  if (r.create_and_seal_parent) {
    const auto folder = fs::stat_fd(dir.get());
    if (!folder) return fail("inspect exclusion parent before seal: ", folder.error());
    if ((folder->st_mode & 0777) != (r.expected_parent_mode & 0777) &&
        ::fchmod(dir.get(), r.expected_parent_mode) != 0)
      return fail("seal exclusion parent mode: ", errno);
  }
  if (auto synced = os::sys::full_sync(dir.get()); !synced)
    return fail("persist exclusion directory: ", synced.error());

  return ExclusionFence{r.parent + "/" + r.leaf, generation, std::move(fd), created};
}

Result<AccountLockState> probe_account_lock(const ResolvedExclusionGuard& account_guard,
                                                 std::uint32_t uid) {
  auto dir = fs::open_at(AT_FDCWD, account_guard.path.c_str(), kFolderFlags);
  if (!dir) return fail("open account lock folder: ", dir.error());
  const auto folder = fs::stat_fd(dir->get());
  if (!folder) return fail("inspect account lock folder: ", folder.error());
  if ((folder->st_mode & 07777) != 01777 || folder->st_uid != 0 || folder->st_gid != 0)
    return fail("account lock folder has the wrong identity or mode");
  if (account_guard.leaf.find('\0') != std::string::npos) return fail("account lock leaf contains NUL");

  const auto named = fs::stat_at(dir->get(), account_guard.leaf.c_str());
  if (!named) {
    if (named.error() == ENOENT) return AccountLockState::NotHeld;
    return fail("inspect account lock: ", named.error());
  }
  if (!S_ISREG(named->st_mode) || named->st_uid != uid) return AccountLockState::NotHeld;

  auto opened_fd = fs::open_at(dir->get(), account_guard.leaf.c_str(), fs::kReadFlags);
  if (!opened_fd)
    return fail(std::string(kAlreadyActive) + "lock file changed while it was checked: ", opened_fd.error());
  const UniqueFd fd = std::move(*opened_fd);
  const auto opened = fs::stat_fd(fd.get());
  if (!opened) return fail(std::string(kAlreadyActive) + "inspect opened lock file: ", opened.error());
  if (!S_ISREG(opened->st_mode) || opened->st_uid != uid || !same_inode(*opened, *named))
    return fail(std::string(kAlreadyActive) + "lock file changed while it was checked");

  // A file still empty or with only its candidate slot written belongs to an acquisition that has not
  // yet looked for the shared fence; that run will find ours and stop.
  if (!read_active_generation(fd.get())) return AccountLockState::NotHeld;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return AccountLockState::Held;
    return fail("probe account lock: ", errno);
  }
  (void)::flock(fd.get(), LOCK_UN);
  return AccountLockState::NotHeld;
}

void release_install_uninstall_exclusion(ExclusionFence&& fence) noexcept {
  if (fence.fd) (void)::flock(fence.fd.get(), LOCK_UN);
  fence.fd.reset();
}

Result<ExclusionFence> acquire_install_uninstall_exclusion(const os::HostLayout& layout,
                                                           std::uint32_t console_uid,
                                                           std::uint32_t console_gid, const FenceReport& report) {
  auto shared = host_guard(layout, kSharedExclusionRole, console_uid);
  if (!shared) return fail("canonical macOS install/uninstall exclusion guard is missing or drifted");
  auto account = host_guard(layout, kAccountExclusionRole, console_uid);
  if (!account) return fail("canonical macOS account install/uninstall lock is missing or drifted");

  FenceRequest shared_request{.parent = shared->path,
                              .leaf = shared->leaf,
                              .expected_parent_uid = 0,
                              .expected_parent_gid = 0,
                              .expected_parent_mode = 0755,
                              .create_and_seal_parent = false,
                              .create_leaf = false,
                              .target_uid = console_uid,
                              .target_gid = console_gid};

  if (::geteuid() == 0) {
    shared_request.create_and_seal_parent = true;
    shared_request.create_leaf = true;
    auto fence = TRY(acquire_exclusion_fence(shared_request, report));
    if (!fence)  // with both creation flags set the folder and file exist by now
      return fail("install/uninstall exclusion fence disappeared");
    reclaim_account_lock_name(*account, console_uid, report);
    return keep_unless_account_locked(std::move(*fence), *account, console_uid, true);
  }

  auto fence = TRY(acquire_exclusion_fence(shared_request));
  if (fence) return keep_unless_account_locked(std::move(*fence), *account, console_uid, false);

  // A file created in the sticky folder takes the folder's group, 0.
  FenceRequest account_request{.parent = account->path,
                               .leaf = account->leaf,
                               .expected_parent_uid = 0,
                               .expected_parent_gid = 0,
                               .expected_parent_mode = 01777,
                               .create_and_seal_parent = false,
                               .create_leaf = true,
                               .target_uid = console_uid,
                               .target_gid = 0};
  auto own = TRY(acquire_exclusion_fence(account_request));
  if (!own) return fail("install/uninstall lock folder is missing");
  if (auto clear = check_no_shared_fence(*shared); !clear) {
    release_install_uninstall_exclusion(std::move(*own));
    return std::unexpected(std::move(clear).error());
  }
  return std::move(*own);
}

}  // namespace halcyra::contract
