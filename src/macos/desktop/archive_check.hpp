// The Desktop archive is judged from its zip directory and local headers alone, before anything is
// extracted: it may expand only into "Halcyra.app", holding plain files and directories, at most
// 2 GiB in all. No entry data is decompressed, so a hostile archive costs milliseconds, not its
// declared size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"

namespace halcyra::macos::desktop {

inline constexpr std::uint64_t kMaxArchiveEntries = 100'000;
inline constexpr std::uint64_t kMaxArchiveExpansion = 2'147'483'648ull;  // exactly 2 GiB passes

// Every failure is HostStep "desktop_archive_validation" except an open failure (Io at the path).
Result<> validate_desktop_archive(const std::string& archive_path);

// The same checks over an archive held in memory (the fuzz target's entry point); messages name
// `display_path`.
Result<> validate_desktop_archive_bytes(std::string_view bytes, std::string_view display_path);

// Whether an entry name stays inside the bundle: not absolute, no NUL, and every ".." pops a
// component below "Halcyra.app" itself. Returns the first resolved component ("" when none).
struct EntryPath {
  bool contained = false;
  std::string top;
};
EntryPath resolve_entry_name(std::string_view name);

}  // namespace halcyra::macos::desktop
