#include "macos/desktop/archive_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "download/mapped_file.hpp"
#include "os/fs/fs_util.hpp"
#include "macos/desktop/zip_directory.hpp"
#include "macos/desktop/zip_library.hpp"
#include "os/sys/trace_scope.hpp"

namespace halcyra::macos::desktop {

namespace {

constexpr const char* kStep = "desktop_archive_validation";

using Zip = zip_library::Api;

InstallerError fail(std::string detail) {
  return InstallerError::host_step(kStep, std::move(detail));
}

std::string zip_text(const Zip& z, int code) {
  zip_error_t error;
  z.error_init_with_code(&error, code);
  std::string text = z.error_strerror(&error);
  z.error_fini(&error);
  return text;
}

// The reader's faults in libzip's words, which the messages of this check have always used.
InstallerError unreadable(const Zip& z, std::string_view display_path, ZipFault fault) {
  const int code = fault == ZipFault::NotZip      ? ZIP_ER_NOZIP
                   : fault == ZipFault::MultiDisk ? ZIP_ER_MULTIDISK
                                                  : ZIP_ER_INCONS;
  return fail(std::string(display_path) + ": " + zip_text(z, code));
}

// Unix mode type bits of an entry, or 0 when the entry carries no type.
std::uint32_t entry_type(const ZipEntry& e) {
  if (e.external_attributes == 0) return 0;
  if (e.host == 3) return (e.external_attributes >> 16) & S_IFMT;
  if (e.host == 0) return (e.external_attributes & 0x10u) ? S_IFDIR : S_IFREG;
  return 0;
}

// A name for messages: a NUL cannot travel inside one, so it is shown as "\0".
std::string shown(std::string_view raw) {
  std::string out;
  for (const char c : raw) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// What the extractor could not expand faithfully is refused: encryption and methods beyond
// stored/deflate. The local header is read, never the data.
Result<> check_entry(const Zip& z, const ZipDirectory& directory, const ZipEntry& e, std::string_view display_path,
                     ArchiveKind kind) {
  if (e.encrypted()) return std::unexpected(fail(zip_text(z, ZIP_ER_ENCRNOTSUPP)));
  if (e.method != 0 && e.method != 8) return std::unexpected(fail(zip_text(z, ZIP_ER_COMPNOTSUPP)));
  if (!directory.local_header_agrees(e)) return std::unexpected(unreadable(z, display_path, ZipFault::Inconsistent));
  const EntryPath path = resolve_entry_name(e.name);
  if (!path.contained) return std::unexpected(fail("archive entry " + shown(e.name) + " is absolute or traverses"));
  const std::uint32_t type = entry_type(e);
  const bool metadata = kind == ArchiveKind::own_backup && path.top == "__MACOSX" &&
                        is_sequestered_metadata(e.name, type == S_IFDIR || e.name.ends_with('/'));
  if (path.top != "Halcyra.app" && !metadata) {
    return std::unexpected(fail("unexpected top-level archive entry " + shown(e.name)));
  }
  if (type != 0 && type != S_IFREG && type != S_IFDIR) {
    return std::unexpected(fail(shown(e.name) + " is a symlink or special file"));
  }
  return {};
}

// The sum of the entries' declared sizes once every entry passed.
Result<std::uint64_t> check_entries(const Zip& z, std::string_view bytes, std::string_view display_path,
                                    ArchiveKind kind) {
  auto directory = ZipDirectory::locate(bytes);
  if (!directory) return std::unexpected(unreadable(z, display_path, directory.error()));
  const std::uint64_t count = directory->count();
  if (count < 1 || count > kMaxArchiveEntries) {
    return std::unexpected(fail("archive entry count " + std::to_string(count) + " is outside the safe range"));
  }
  std::uint64_t total = 0;
  for (;;) {
    const auto entry = directory->next();
    if (!entry) return std::unexpected(unreadable(z, display_path, entry.error()));
    if (!*entry) return total;
    TRY(check_entry(z, *directory, **entry, display_path, kind));
    if (__builtin_add_overflow(total, (*entry)->size, &total)) return std::unexpected(fail("archive size overflow"));
    if (total > kMaxArchiveExpansion) return std::unexpected(fail("archive expands beyond 2 GiB"));
  }
}

}  // namespace

EntryPath resolve_entry_name(std::string_view name) {
  EntryPath out;
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return out;
  std::size_t depth = 0;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    const std::size_t end = std::min(name.find('/', pos), name.size());
    const std::string_view part = name.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Climbing back to the archive root would let the rest of the name land beside the bundle.
      if (depth <= 1) return out;
      --depth;
      continue;
    }
    if (depth == 0) out.top = std::string(part);
    ++depth;
  }
  out.contained = true;
  return out;
}

bool is_sequestered_metadata(std::string_view name, bool directory) {
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0; pos <= name.size();) {
    const std::size_t end = std::min(name.find('/', pos), name.size());
    const std::string_view part = name.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() && pos > name.size()) break;  // the trailing "/" of a folder
    // Only plain names: ditto writes no "." or ".." and no empty component.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    parts.push_back(part);
  }
  if (parts.empty() || parts[0] != "__MACOSX") return false;
  if (directory) return parts.size() == 1 || parts[1] == "Halcyra.app";
  if (parts.size() == 2) return parts[1] == "._Halcyra.app";
  return parts[1] == "Halcyra.app" && parts.back().starts_with("._") && parts.back().size() > 2;
}

Result<std::uint64_t> desktop_archive_expansion(const std::string& archive_path, ArchiveKind kind) {
  const os::sys::TraceScope trace("archive_check");
  auto fd = os::fs::open_at(AT_FDCWD, archive_path.c_str(), os::fs::kReadFlags);
  if (!fd) return std::unexpected(InstallerError::io(archive_path, fd.error()));
  auto st = os::fs::stat_fd(fd->get());
  if (!st) return std::unexpected(InstallerError::io(archive_path, st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(InstallerError::io(archive_path, EINVAL));
  // The reader works on a read-only mapping: its directory and header reads are then memory
  // accesses instead of a seek and a stat per entry, and the bytes stay in the page cache.
  auto mapped = TRY(download::MappedFile::map(fd->get(), archive_path));
  const Zip& z = *TRY(zip_library::api(kStep));
  return check_entries(z, mapped.text(), archive_path, kind);
}

Result<> validate_desktop_archive(const std::string& archive_path, ArchiveKind kind) {
  TRY(desktop_archive_expansion(archive_path, kind));
  return {};
}

Result<> validate_desktop_archive_bytes(std::string_view bytes, std::string_view display_path, ArchiveKind kind) {
  const Zip& z = *TRY(zip_library::api(kStep));
  TRY(check_entries(z, bytes, display_path, kind));
  return {};
}

}  // namespace halcyra::macos::desktop
