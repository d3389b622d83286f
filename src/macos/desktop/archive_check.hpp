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

// Which archive is judged. A release archive holds "Halcyra.app" alone. The backup of an earlier
// Desktop is made by ditto with --sequesterRsrc, which stores the Mac metadata of every entry (the
// quarantine of a download, the mark the Finder leaves on an opened app) as AppleDouble files under
// a top-level "__MACOSX/": such a backup also holds exactly those entries of that bundle, which
// ditto merges back into attributes when it extracts, and nothing else.
enum class ArchiveKind { release, own_backup };

// Every failure is HostStep "desktop_archive_validation" except an open failure (Io at the path).
Result<> validate_desktop_archive(const std::string& archive_path, ArchiveKind kind = ArchiveKind::release);
// The same checks; what the archive expands to when they pass (the sum of its entries' declared
// sizes, at most kMaxArchiveExpansion): the room its extraction takes.
Result<std::uint64_t> desktop_archive_expansion(const std::string& archive_path,
                                                ArchiveKind kind = ArchiveKind::release);

// The same checks over an archive held in memory (the fuzz target's entry point); messages name
// `display_path`.
Result<> validate_desktop_archive_bytes(std::string_view bytes, std::string_view display_path,
                                        ArchiveKind kind = ArchiveKind::release);

// Whether an entry name is one of the AppleDouble entries that ditto's --sequesterRsrc makes for
// the bundle: the folder "__MACOSX/" and folders below "__MACOSX/Halcyra.app/", and files named
// "._{name}" that describe "Halcyra.app" itself or an entry inside it. `directory` is the entry's type.
bool is_sequestered_metadata(std::string_view name, bool directory);

// Whether an entry name stays inside the bundle: not absolute, no NUL, and every ".." pops a
// component below "Halcyra.app" itself. Returns the first resolved component ("" when none).
struct EntryPath {
  bool contained = false;
  std::string top;
};
EntryPath resolve_entry_name(std::string_view name);

}  // namespace halcyra::macos::desktop
