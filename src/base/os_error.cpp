/*
 * Appends the number to strerror's text, so errno 2 ends in "(os error 2)".
 */
#include "base/os_error.hpp"

#include <cstring>

namespace halcyra::base {

std::string os_error_text(int errno_value) {
  std::string out = std::strerror(errno_value);
  out += " (os error ";
  out += std::to_string(errno_value);
  out += ')';
  return out;
}

}  // namespace halcyra::base
