/*
 * Refuses the host-changing steps it cannot perform, with one shared error, while the managed file
 * operations really work, on plain paths. Reads go through a checked open that backup and identity
 * reuse, so neither handles a file that a plain read would refuse. Writes first make the missing
 * parent folders durable and then replace the file atomically; removal syncs the parent folder.
 * The class keeps no state beyond the OS name used in its error text, so its calls need no
 * particular order among themselves.
 */
#include "transaction/hermetic_platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "os/fs/atomic_replace.hpp"
#include "os/sys/syscalls.hpp"
#include "os/sys/unique_fd.hpp"

namespace halcyra::transaction {
namespace {

using os::fs::LeafMode;

LeafMode leaf_mode(bool executable) { return executable ? LeafMode::executable : LeafMode::data; }

// Syncs a directory so that entries just created in or removed from it survive a power cut. A
// final component that is a link or not a directory fails at the open.
Result<> sync_path(const std::string& dir) {
  const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return std::unexpected(InstallerError::io(dir, errno));
  const os::sys::UniqueFd fd(raw);
  if (auto s = os::sys::full_sync(fd.get()); !s) return std::unexpected(InstallerError::io(dir, s.error()));
  return {};
}

// Creates the missing folders above path, each made durable in its parent before the next: a file
// written into a folder whose own entry a power cut can take away is not durable either.
Result<> make_parents_durable(std::string_view path) {
  // A bare file name has no parent part, so there is nothing to create and the current directory
  // is used as it is.
  const std::filesystem::path parent = std::filesystem::path(std::string(path)).parent_path();
  if (parent.empty()) return {};
  std::filesystem::path at;
  // For "a/b/file" with "a" already present, the first mkdir reports EEXIST and is passed over,
  // the second creates "a/b", and then "a" is synced because it holds the new entry. Folders that
  // already existed are not synced again.
  for (const auto& part : parent) {
    const std::filesystem::path next = at / part;
    if (::mkdir(next.c_str(), 0755) == 0) {
      // While the first part of a relative path is being created, the prefix is still empty and
      // its parent is the current directory, hence ".".
      TRY(sync_path(at.empty() ? std::string(".") : at.string()));
    } else if (errno != EEXIST) {
      return std::unexpected(InstallerError::io(next.string(), errno));
    }
    at = next;
  }
  return {};
}

// Reads from the descriptor's current position until end of file, so short reads are harmless. The
// descriptor stays owned by the caller, and bytes already gathered are dropped on an error.
Result<std::string> read_fd(int fd, std::string_view path) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      // A signal that interrupts the read before any data arrived is no failure; the same read is
      // simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(InstallerError::io(std::string(path), errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace plain_path {

// Checks the name with lstat, opens it, then checks the opened object again with fstat. The first
// check gives links and special files a clear refusal without opening them; the second ties that
// verdict to the descriptor the bytes come from.
Result<std::string> read(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(InstallerError::io(p, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        InstallerError::transaction_invariant("refusing to read non-regular managed file " + base::lossy_utf8(p)));
  }
  // A second hard link would let the same bytes be changed through a name outside the managed
  // paths.
  if (st.st_nlink != 1) {
    return std::unexpected(
        InstallerError::transaction_invariant("refusing to read hard-linked managed file " + base::lossy_utf8(p)));
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO took the name after the lstat, and O_NOFOLLOW
  // makes a link placed there fail.
  const int raw = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::unexpected(InstallerError::io(p, errno));
  os::sys::UniqueFd fd(raw);
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return std::unexpected(InstallerError::io(p, errno));
  // The name may have been re-pointed between the check and the open: the bytes read must come
  // from the object that was checked.
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode) || now.st_nlink != 1) {
    return std::unexpected(
        InstallerError::transaction_invariant("refusing to read non-regular managed file " + base::lossy_utf8(p)));
  }
  return read_fd(fd.get(), p);
}

// Returns false only when the first lstat finds nothing. A file that vanishes after that is an
// error from read, not a false, so a caller never takes a half-observed file for an absent one.
Result<bool> backup(std::string_view path, const PrivateDir& dir, std::string_view leaf, bool executable) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(InstallerError::io(std::string(path), errno));
  }
  // Going through read means that a link, even a dangling one, is refused here instead of being
  // backed up as its target.
  const std::string bytes = TRY(read(path));
  TRY(os::fs::private_leaf_write(dir, leaf, bytes, leaf_mode(executable)));
  return true;
}

// The parents must come first, since the replacement needs an existing folder to be written into.
Result<> write(std::string_view path, std::string_view bytes, bool executable) {
  TRY(make_parents_durable(path));
  return os::fs::atomic_replace(path, bytes, leaf_mode(executable));
}

Result<> write(std::string_view path, SourceFile source, bool executable) {
  TRY(make_parents_durable(path));
  return os::fs::atomic_replace(path, source, leaf_mode(executable));
}

Result<> remove(std::string_view path) {
  const std::string p(path);
  if (::unlink(p.c_str()) != 0) {
    // Nothing was removed, so there is no directory change to sync. Other failures, such as a
    // parent component that is not a folder, are still reported.
    if (errno == ENOENT) return {};
    return std::unexpected(InstallerError::io(p, errno));
  }
  const std::string parent = std::filesystem::path(p).parent_path().string();
  // Without this sync a power cut could bring the removed name back.
  return sync_path(parent.empty() ? std::string(".") : parent);
}

// Only the digest and the executable name depend on the file; the bundle and team identifiers are
// fixed values, so comparing them between two files measured here tells nothing.
Result<DesktopInstallIdentity> file_identity(std::string_view path) {
  const std::string bytes = TRY(read(path));
  DesktopInstallIdentity id;
  id.digest_kind = "file_v1";
  id.digest = base::sha256_hex(bytes);
  const std::string leaf = std::filesystem::path(std::string(path)).filename().string();
  // The name is kept as text, so a leaf that is not UTF-8 is replaced by "desktop"; a leaf such as
  // "app.bin" is kept unchanged.
  id.executable = (leaf.empty() || !base::is_utf8(leaf)) ? std::string("desktop") : leaf;
  id.bundle_identifier = "hermetic.desktop";
  id.team_identifier = "hermetic";
  return id;
}

}  // namespace plain_path

InstallerError HermeticPlatform::not_wired() const {
  return InstallerError::refused("native " + os_name_ +
                                 " installer execution is not wired; no host changes were made");
}

Result<> HermeticPlatform::preflight(const plan::Plan&) { return std::unexpected(not_wired()); }
Result<> HermeticPlatform::recovery_preflight(const plan::Plan&) { return std::unexpected(not_wired()); }
// Succeeds because no operation of this platform waits on a deadline.
Result<> HermeticPlatform::transition_deadline() { return {}; }

Result<std::string> HermeticPlatform::managed_read(std::string_view path) { return plain_path::read(path); }

Result<bool> HermeticPlatform::managed_backup(std::string_view path, const PrivateDir& backup,
                                              std::string_view leaf, bool executable) {
  return plain_path::backup(path, backup, leaf, executable);
}

Result<> HermeticPlatform::managed_install(SourceFile source, std::string_view path, bool executable) {
  return plain_path::write(path, source, executable);
}

Result<> HermeticPlatform::managed_write(std::string_view path, std::string_view bytes, bool executable) {
  return plain_path::write(path, bytes, executable);
}

Result<> HermeticPlatform::managed_remove(std::string_view path) { return plain_path::remove(path); }

Result<DesktopInstallIdentity> HermeticPlatform::desktop_identity(const plan::Plan& plan) {
  return plain_path::file_identity(plan.managed_paths.desktop_app);
}

Result<> HermeticPlatform::service_install(const plan::Plan&, std::string_view, const PrivateDir&, bool) {
  return std::unexpected(not_wired());
}
Result<> HermeticPlatform::service_health(const plan::Plan&, std::string_view, std::string_view) {
  return std::unexpected(not_wired());
}
Result<> HermeticPlatform::service_rollback(const plan::Plan&, std::string_view, const PrivateDir&) {
  return std::unexpected(not_wired());
}
Result<DesktopInstallIdentity> HermeticPlatform::desktop_install(const plan::Plan&, SourceFile,
                                                                 std::string_view, const PrivateDir&, bool) {
  return std::unexpected(not_wired());
}
Result<> HermeticPlatform::desktop_validate(const plan::Plan&, const plan::InstalledVia&) {
  return std::unexpected(not_wired());
}
Result<> HermeticPlatform::desktop_rollback(const plan::Plan&, const PrivateDir&) {
  return std::unexpected(not_wired());
}
// Does nothing, and with no result to return it cannot fail a transaction.
void HermeticPlatform::claude_code_push_setup(const plan::Plan&) {}

Result<DesktopLaunchReceipt> HermeticPlatform::desktop_launch(const plan::Plan&, const DesktopInstallIdentity&,
                                                              const PrivateDir&, std::string_view) {
  return std::unexpected(not_wired());
}

Result<LaunchRecoveryOutcome> HermeticPlatform::desktop_launch_recovery_probe(const plan::Plan&,
                                                                              const DesktopInstallIdentity&,
                                                                              const PrivateDir&, std::string_view) {
  // Nothing was observed, so the answer is Undecided; NotStarted would claim that no launch took
  // place.
  return LaunchRecoveryOutcome{LaunchRecoveryOutcome::Undecided{"platform has no typed Desktop launch recovery observer"}};
}

Result<DesktopGenerationProbe> HermeticPlatform::desktop_launch_generation_check(const plan::Plan&,
                                                                                 const DesktopInstallIdentity&,
                                                                                 const DesktopLaunchReceipt&) {
  // Indeterminate for the same reason: NotRunning would be a statement about a process that was
  // never looked at.
  return DesktopGenerationProbe{
      DesktopGenerationProbe::Indeterminate{"platform has no exact Desktop launch-generation observer"}};
}

Result<> HermeticPlatform::desktop_launch_rollback(const plan::Plan&, const std::optional<DesktopLaunchReceipt>& receipt,
                                                   const PrivateDir&, std::string_view) {
  // The outcome depends only on whether a receipt is present; no process or job is touched in
  // either case.
  if (receipt) return {};
  return std::unexpected(InstallerError::transaction_invariant("platform cannot reconcile a prepared Desktop launch job"));
}

Result<> HermeticPlatform::finalize_platform(const plan::Plan&) { return {}; }

}  // namespace halcyra::transaction
