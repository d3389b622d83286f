/*
 * Builds temporary names from a prefix, the process id and a counter value, so concurrent callers
 * in one process get different names.
 */
#include "platform/fs/temp_names.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace halcyra::platform::fs {
namespace {

std::atomic<std::uint64_t> g_managed_counter{0};
std::atomic<std::uint64_t> g_private_counter{0};

std::string name_with(const char* prefix, std::atomic<std::uint64_t>& counter) {
  // Relaxed order is enough, as only the number must be unique. In process 4242 the first private
  // name is ".private.tmp.4242.0".
  std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string out(prefix);
  out += std::to_string(::getpid());
  out += '.';
  out += std::to_string(n);
  return out;
}

}  // namespace

std::string managed_temp_name() { return name_with(".halcyra-installer.", g_managed_counter); }
std::string managed_remove_placeholder_name() {
  return name_with(".halcyra-installer-remove.", g_managed_counter);
}
std::string private_temp_name() { return name_with(".private.tmp.", g_private_counter); }

}  // namespace halcyra::platform::fs
