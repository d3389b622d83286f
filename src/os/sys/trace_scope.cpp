/*
 * Keeps one process-wide hook, which a scope copies when it is built.
 */
#include "os/sys/trace_scope.hpp"

#include <atomic>

namespace halcyra::os::sys {
namespace {
std::atomic<TraceHook> g_trace_hook{nullptr};
}  // namespace

// Scopes already open keep their copy. Relaxed order publishes only the pointer, not data behind
// it.
void set_trace_hook(TraceHook hook) noexcept { g_trace_hook.store(hook, std::memory_order_relaxed); }

TraceScope::TraceScope(const char* label) noexcept
    : label_(label), hook_(g_trace_hook.load(std::memory_order_relaxed)) {
  if (hook_ != nullptr) hook_(label_, true);
}

TraceScope::~TraceScope() {
  if (hook_ != nullptr) hook_(label_, false);
}

}  // namespace halcyra::os::sys
