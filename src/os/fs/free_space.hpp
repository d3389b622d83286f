// Room on the volumes a run writes, checked before it writes: a Mac without room would otherwise
// download until its disk is full (which every other program on it then feels) and only then roll
// back. The numbers are the volume's own: the free blocks an ordinary writer may still use (the
// reserve the system keeps for root is not counted on), by the volume's fragment size.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"

namespace halcyra::os::fs {

// What a run keeps in hand on every volume it writes, beyond what it can name: journals, markers,
// the small files it rewrites, the file system's own metadata for the files it creates.
inline constexpr std::uint64_t kSpaceMargin = 16ull << 20;

struct VolumeRoom {
  std::uint64_t device = 0;
  std::uint64_t free_bytes = 0;
};

// The volume holding the open file or folder `fd` (shown as `path`); Io error at `path` on failure.
Result<VolumeRoom> volume_room(int fd, std::string_view path);

// Bytes a run will write into the folder `fd` (shown as `path`).
struct SpaceDemand {
  int fd = -1;
  std::string path;
  std::uint64_t bytes = 0;
};

// The demands summed per volume, kSpaceMargin added once per volume: the first volume that cannot
// take its sum is refused with HostStep "free_space", "not enough free space on the volume of
// {path}: {needed} bytes needed, {free} bytes free", naming the first folder asked of that volume.
Result<> require_room(std::span<const SpaceDemand> demands);

}  // namespace halcyra::os::fs
