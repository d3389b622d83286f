// Whether the environment steers the dynamic loader. The loader reads its variables once, at
// process start, so removing one later would not undo its effect on a library loaded afterwards: a
// root process that loads a library on first use refuses to while one is set.
#pragma once

#include <dlfcn.h>

#include <optional>
#include <string>

namespace halcyra::base {

// The name of the first LD_* or DYLD_* variable in the environment, if any.
std::optional<std::string> dynamic_loader_variable();

// Fills `slot` with the library's symbol `name`; false when the library lacks it.
template <class F>
bool resolve_symbol(void* lib, const char* name, F& slot) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) return false;
  slot = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace halcyra::base
