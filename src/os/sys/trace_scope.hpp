// Test-only observer of where a run spends its time: a few named stretches of the run (the artifact
// passes, the Desktop's archive check, extraction, ownership, digest and publication, every host
// command, the service health check) announce their start and end. No observer is installed in the
// product, where a scope costs one relaxed atomic load at each end; the simulated host's test
// program installs one to break a whole run down by phase.
#pragma once

namespace halcyra::os::sys {

// Called with the scope's label (a string literal) at its start (`begin`) and at its end, on the
// thread that runs it. It must not fail and must not throw.
using TraceHook = void (*)(const char* label, bool begin);
void set_trace_hook(TraceHook hook) noexcept;

class TraceScope {
 public:
  explicit TraceScope(const char* label) noexcept;
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const char* label_;
  TraceHook hook_;  // the one seen at the start, so every begin has its end
};

}  // namespace halcyra::os::sys
