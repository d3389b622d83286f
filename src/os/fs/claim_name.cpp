#include "os/fs/claim_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "base/path.hpp"
#include "os/fs/fs_util.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::os::fs {
namespace {

// Each attempt either ends the claim or saw the name change under it; an account that keeps
// changing it wins no more than this many rounds before the run is refused.
constexpr int kAttempts = 8;

// Eight random hexadecimal digits: names another account cannot make in advance.
std::string random_suffix() {
  std::random_device device;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(device()));
  return text;
}

bool shared_with_others(int dir_fd) {
  const auto st = stat_fd(dir_fd);
  return st && (st->st_mode & S_ISVTX) != 0 && (st->st_mode & S_IWOTH) != 0;
}

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

class Claim {
 public:
  Claim(int dir_fd, std::string_view dir_path, std::string_view leaf, std::string_view step)
      : dir_(dir_fd), dir_path_(dir_path), leaf_(leaf), full_(base::join_path(dir_path, leaf)), step_(step) {}

  Result<ClaimedName> run() {
    if (!nul_free(leaf_) || leaf_.empty() || leaf_.find('/') != std::string::npos) return io(EINVAL);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      auto st = stat_at(dir_, leaf_.c_str());
      if (!st) {
        if (st.error() != ENOENT) return io(st.error());
        if (::mkdirat(dir_, leaf_.c_str(), 0700) == 0) return ClaimedName{true, std::nullopt};
        if (errno != EEXIST) return io(errno);
        continue;
      }
      if (st->st_uid == 0 || !shared_with_others(dir_)) return ClaimedName{false, std::nullopt};
      auto taken = TRY(take_over());
      if (taken) return *std::move(taken);
    }
    return std::unexpected(InstallerError::host_step(step_, full_ + " kept changing while another account's entry was moved aside"));
  }

 private:
  std::unexpected<InstallerError> io(int err) const { return std::unexpected(InstallerError::io(full_, err)); }

  // A new 0:0 0700 directory under a private name, checked by descriptor; its identity.
  Result<std::pair<std::string, struct stat>> make_own_directory() const {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const std::string name = leaf_ + ".claim-" + random_suffix();
      if (::mkdirat(dir_, name.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return io(errno);
      }
      auto fd = open_at(dir_, name.c_str(), kDirOpenFlags);
      if (!fd) return io(fd.error());
      if (::fchown(fd->get(), 0, 0) != 0 || ::fchmod(fd->get(), 0700) != 0) {
        const int err = errno;
        (void)::unlinkat(dir_, name.c_str(), AT_REMOVEDIR);
        return io(err);
      }
      auto st = stat_fd(fd->get());
      if (!st) return io(st.error());
      return std::pair{name, *st};
    }
    return io(EEXIST);
  }

  // Removes our own empty directory from its private name, only if the name still holds it.
  void remove_own(const std::string& name, const struct stat& own) const {
    const auto now = stat_at(dir_, name.c_str());
    if (now && same_object(*now, own)) (void)::unlinkat(dir_, name.c_str(), AT_REMOVEDIR);
  }

  // One round against another account's entry: nullopt when the name changed and the claim starts over.
  Result<std::optional<ClaimedName>> take_over() const {
    const auto [spare, own] = TRY(make_own_directory());
    if (auto x = sys::rename_exchange(dir_, spare.c_str(), dir_, leaf_.c_str()); !x) {
      if (x.error() != ENOENT) {
        remove_own(spare, own);
        return io(x.error());
      }
      // The entry went away meanwhile: our directory takes the free name, or the round starts over.
      if (auto placed = sys::rename_noreplace(dir_, spare.c_str(), dir_, leaf_.c_str()); placed) {
        return std::optional<ClaimedName>{ClaimedName{true, std::nullopt}};
      }
      remove_own(spare, own);
      return std::optional<ClaimedName>{};
    }
    // The spare name now holds whatever was at the name at the instant of the exchange.
    auto displaced = stat_at(dir_, spare.c_str());
    if (!displaced) return io(displaced.error());
    if (displaced->st_uid == 0) {
      // Another root run made the name its own meanwhile: it is put back and used as it is.
      if (auto back = sys::rename_exchange(dir_, spare.c_str(), dir_, leaf_.c_str()); !back) return io(back.error());
      remove_own(spare, own);
      return std::optional<ClaimedName>{ClaimedName{false, std::nullopt}};
    }
    if (auto s = sys::full_sync(dir_); !s) return io(s.error());
    MovedAside moved{full_, base::join_path(dir_path_, spare), static_cast<std::uint32_t>(displaced->st_uid),
                     static_cast<std::uint64_t>(displaced->st_ino)};
    // Should the move fail, the entry stays under the spare name, which the line then reports.
    (void)rename_foreign_aside(dir_, dir_path_, spare, leaf_, moved);
    if (auto s = sys::full_sync(dir_); !s) return io(s.error());
    return std::optional<ClaimedName>{ClaimedName{true, std::move(moved)}};
  }

  int dir_;
  std::string dir_path_;
  std::string leaf_;
  std::string full_;
  std::string step_;
};

}  // namespace

Result<ClaimedName> claim_root_directory(int dir_fd, std::string_view dir_path, std::string_view leaf,
                                         std::string_view step) {
  return Claim(dir_fd, dir_path, leaf, step).run();
}

std::string foreign_aside_name(std::string_view leaf, std::uint32_t uid, std::uint64_t ino) {
  return std::string(leaf) + ".foreign-uid" + std::to_string(uid) + "-ino" + std::to_string(ino) + "-" + random_suffix();
}

int rename_foreign_aside(int dir_fd, std::string_view dir_path, std::string_view current, std::string_view leaf,
                         MovedAside& moved) {
  const std::string from(current);
  int err = EEXIST;
  for (int attempt = 0; attempt < kAttempts && err == EEXIST; ++attempt) {
    const std::string aside = foreign_aside_name(leaf, moved.uid, moved.ino);
    if (auto r = sys::rename_noreplace(dir_fd, from.c_str(), dir_fd, aside.c_str()); r) {
      moved.to = base::join_path(dir_path, aside);
      err = 0;
    } else {
      err = r.error();
    }
  }
  return err;
}

std::string moved_aside_line(const MovedAside& moved) {
  return "halcyra-installer-core: moved aside " + moved.from + ", which belongs to uid " + std::to_string(moved.uid) +
         " (inode " + std::to_string(moved.ino) + "), to " + moved.to + "\n";
}

}  // namespace halcyra::os::fs
