/*
 * Wraps a test directory's path, an open descriptor for it and the process's effective ids in one
 * PrivateDir; an existing directory keeps its mode.
 */
#include "support/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace halcyra::testing {

os::fs::PrivateDir private_dir(const std::string& path) {
  ::mkdir(path.c_str(), 0700);
  return os::fs::PrivateDir{
      path, os::sys::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid())};
}

}  // namespace halcyra::testing
