/*
 * Builds names by joining a prefix, the pid and a counter shared by all prefixes, so consecutive
 * calls may give ".private.tmp.40.0" and then ".halcyra-installer.40.1".
 */
#include "os/fs/temp_names.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace halcyra::os::fs {
namespace {

std::atomic<std::uint64_t> g_counter{0};

}  // namespace

std::string temp_name(std::string_view prefix) {
  // Relaxed order suffices: only the uniqueness of each number matters, and no other data is
  // published through it.
  const std::uint64_t n = g_counter.fetch_add(1, std::memory_order_relaxed);
  std::string out(prefix);
  out += std::to_string(::getpid());
  out += '.';
  out += std::to_string(n);
  return out;
}

std::string managed_temp_name() { return temp_name(".halcyra-installer."); }
std::string managed_remove_placeholder_name() { return temp_name(".halcyra-installer-remove."); }
std::string managed_mkdir_temp_name() { return temp_name(".halcyra-installer-mkdir."); }
std::string private_temp_name() { return temp_name(".private.tmp."); }

}  // namespace halcyra::os::fs
