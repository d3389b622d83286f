// Whether the environment steers the dynamic loader. The loader reads its variables once, at
// process start, so removing one later would not undo its effect on a library loaded afterwards: a
// root process that loads a library on first use refuses to while one is set.
#pragma once

#include <optional>
#include <string>

namespace halcyra::base {

// The name of the first LD_* or DYLD_* variable in the environment, if any.
std::optional<std::string> dynamic_loader_variable();

}  // namespace halcyra::base
