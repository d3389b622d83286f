/*
 * Checks whether planned writes fit on the volumes they will land on. Each demand's open
 * descriptor is resolved to a device number and its free bytes, demands on one device are added
 * into one sum, and the sums are then compared. Nothing is reserved, so the answer describes only
 * the moment of the check.
 */
#include "os/fs/free_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <map>
#include <vector>

namespace halcyra::os::fs {

Result<VolumeRoom> volume_room(int fd, std::string_view path) {
  struct stat st {};
  struct statvfs vfs {};
  if (::fstat(fd, &st) != 0 || ::fstatvfs(fd, &vfs) != 0) {
    return std::unexpected(InstallerError::io(std::string(path), errno));
  }
  // f_bavail counts in f_frsize units, so 262144 blocks of 4096 bytes are 1 GiB; f_bsize stands in
  // when f_frsize is zero.
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  std::uint64_t free_bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail), unit, &free_bytes)) free_bytes = UINT64_MAX;
  return VolumeRoom{static_cast<std::uint64_t>(st.st_dev), free_bytes};
}

Result<> require_room(std::span<const SpaceDemand> demands) {
  struct Volume {
    const SpaceDemand* first = nullptr;
    std::uint64_t free_bytes = 0;
    std::uint64_t needed = kSpaceMargin;
  };
  std::map<std::uint64_t, Volume> volumes;
  std::vector<std::uint64_t> order;  // volumes in the order they were first asked of
  for (const SpaceDemand& d : demands) {
    const VolumeRoom room = TRY(volume_room(d.fd, d.path));
    // For a device already present this changes nothing, so kSpaceMargin enters each sum once.
    auto [it, fresh] = volumes.try_emplace(room.device, Volume{&d, room.free_bytes});
    if (fresh) order.push_back(room.device);
    // Saturates, because a wrapped sum would look small and pass.
    if (__builtin_add_overflow(it->second.needed, d.bytes, &it->second.needed)) it->second.needed = UINT64_MAX;
  }
  for (const std::uint64_t device : order) {
    const Volume& v = volumes.at(device);
    if (v.needed > v.free_bytes) {
      return std::unexpected(InstallerError::host_step(
          "free_space", "not enough free space on the volume of " + v.first->path + ": " + std::to_string(v.needed) +
                            " bytes needed, " + std::to_string(v.free_bytes) + " bytes free"));
    }
  }
  return {};
}

}  // namespace halcyra::os::fs
