// The identity that proves a file or directory is the object that was checked: a name can be
// re-pointed at any time by whoever owns its directory, so trust is bound to what the kernel says
// about the object itself, never to the name.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace halcyra::os::fs {

struct RetainedLeafIdentity {
  std::uint64_t dev = 0;  // device number, widened
  std::uint64_t ino = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // the whole mode word, file type bits included
  std::uint64_t nlink = 0;

  // Equal only if all six values are equal.
  friend bool operator==(const RetainedLeafIdentity&, const RetainedLeafIdentity&) = default;
};

inline RetainedLeafIdentity leaf_identity_of(const struct stat& st) {
  return RetainedLeafIdentity{static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino),
                              static_cast<std::uint32_t>(st.st_uid),
                              static_cast<std::uint32_t>(st.st_gid),
                              static_cast<std::uint32_t>(st.st_mode),
                              static_cast<std::uint64_t>(st.st_nlink)};
}

}  // namespace halcyra::os::fs
