// Target triples, the host's own triple, and the choice of the Desktop entry to install for a target
// (with the bundled-agentd truth record deciding whether an entry is usable).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/manifest.hpp"

namespace halcyra::manifest {

struct TargetTriple {
  std::string_view triple;
  std::string_view os;
  std::string_view arch;
};

inline constexpr std::array<TargetTriple, 6> kTargetTriples{{
    {"aarch64-apple-darwin", "macos", "aarch64"},
    {"x86_64-apple-darwin", "macos", "x86_64"},
    {"aarch64-pc-windows-msvc", "windows", "aarch64"},
    {"x86_64-pc-windows-msvc", "windows", "x86_64"},
    {"aarch64-unknown-linux-gnu", "linux", "aarch64"},
    {"x86_64-unknown-linux-gnu", "linux", "x86_64"},
}};

// The host is the macOS product on the CPU the program was built for.
inline constexpr std::string_view kHostOs = "macos";
#if defined(__aarch64__)
inline constexpr std::string_view kHostArch = "aarch64";
#elif defined(__x86_64__)
inline constexpr std::string_view kHostArch = "x86_64";
#else
#error "unsupported host architecture"
#endif

// The row of kTargetTriples for kHostOs and kHostArch.
std::string_view host_triple();

// The --target text when given, otherwise the host triple.
std::string installer_target(std::optional<std::string_view> target_override);

// The Desktop entry to install for `target` from `channel` (null: no channel), after the
// packages/default_kind replacement and the truth-record rules; null when none is usable. The
// result points into `channel`.
const DesktopPlatform* select_desktop_platform(const DesktopChannel* channel, std::string_view target);

}  // namespace halcyra::manifest
