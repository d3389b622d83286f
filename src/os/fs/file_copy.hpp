// Copying the whole of one open regular file into another, for contents too large to hold in
// memory (a verified artifact handed from the staging area to its destination): inside the kernel
// where the system can, so that the bytes never pass through the process, and through one small
// buffer otherwise. Memory stays flat in the file's size either way.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>

namespace halcyra::os::fs {

// An open regular file whose whole contents are a write's source: borrowed, never closed here.
// `path` names it in messages.
struct SourceFile {
  int fd = -1;
  std::string_view path;
};

// Where a copy stopped: reading the source, or writing the destination.
struct CopyFailure {
  bool reading = false;
  int err = 0;
};

// The largest stretch one call moves; `wrote` hears of every stretch as it lands.
inline constexpr std::size_t kCopyStretch = std::size_t{8} << 20;

// Appends the source's bytes, from its offset 0 to its end, at the destination's current offset.
// The source's own offset is neither used nor moved.
std::expected<void, CopyFailure> copy_whole_file(int source, int dest,
                                                 const std::function<void(std::size_t)>& wrote = {});

}  // namespace halcyra::os::fs
