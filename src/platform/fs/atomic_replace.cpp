/*
 * Replaces a file's whole content by writing a temporary file in the same directory and renaming
 * it over the target. A failure before the rename leaves the target's old content untouched. The
 * order of write, mode, sync, rename and directory sync is what makes the replacement hold across
 * a crash.
 */
#include "platform/fs/atomic_replace.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fs/fs_util.hpp"
#include "platform/sys/syscalls.hpp"

namespace halcyra::platform::fs {
namespace {

constexpr std::uint32_t kMaxTempAttempts = 65536;

std::string random_temp_name() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  // The size less one leaves out the terminating NUL, so the index runs from 0 to 61.
  for (int i = 0; i < 6; ++i) name += kAlphabet[::arc4random_uniform(sizeof kAlphabet - 1)];
  return name;
}

}  // namespace

Result<> atomic_replace(std::string_view path_text, std::string_view bytes, LeafMode mode) {
  const std::string target(path_text);
  auto io = [&](const std::string& where, int err) {
    return std::unexpected(InstallerError::io(where, err));
  };
  // The system calls below take C strings and would stop at an embedded NUL, acting on a shorter
  // path.
  if (!nul_free(path_text)) return io(target, EINVAL);
  const std::filesystem::path path(target);
  const std::filesystem::path parent = path.parent_path();
  const std::string leaf = path.filename().string();

  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return io(parent.string(), ec.value());
  }
  // A missing target is fine and is simply created.
  if (auto st = stat_at(AT_FDCWD, target.c_str())) {
    if (!S_ISREG(st->st_mode))
      return std::unexpected(InstallerError::transaction_invariant(
          "refusing atomic replace of non-regular path " + target));
  } else if (st.error() != ENOENT) {
    return io(target, st.error());
  }

  std::error_code ec;
  const std::filesystem::path dir_path =
      std::filesystem::absolute(parent.empty() ? std::filesystem::path(".") : parent, ec);
  if (ec) return io(target, ec.value());
  // The temporary file, the rename and the last sync all go through this descriptor, so they stay
  // in one directory even if its path is renamed meanwhile.
  auto dir = open_at(AT_FDCWD, dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return io(dir_path.string(), dir.error());

  std::string tmp;
  sys::UniqueFd fd;
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt == kMaxTempAttempts)
      return std::unexpected(InstallerError::io_text(target, "too many temporary files exist"));
    tmp = random_temp_name();
    auto opened = open_at(dir->get(), tmp.c_str(), kCreateFlags, 0600);
    if (opened) {
      fd = std::move(*opened);
      break;
    }
    if (opened.error() != EEXIST) return io(target, opened.error());
  }
  TempNameGuard guard(dir->get(), tmp);

  if (auto w = write_all(fd.get(), bytes); !w) return io(target, w.error());
  // Unlike the mode given at creation, this one is not reduced by the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(leaf_permissions(mode))) != 0)
    return io("<temporary installer file>", errno);
  if (auto s = sys::full_sync(fd.get()); !s) return io(target, s.error());
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), leaf.c_str()) != 0) return io(target, errno);
  guard.disarm();
  // Makes the new directory entry durable. An error here is reported although the target already
  // has the new content.
  if (auto s = sys::full_sync(dir->get()); !s) return io(dir_path.string(), s.error());
  return {};
}

}  // namespace halcyra::platform::fs
