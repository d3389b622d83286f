#include "platform/macos/desktop/archive_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <vector>

#include "download/mapped_file.hpp"
#include "platform/fs/fs_util.hpp"
#include "platform/macos/desktop/zip_directory.hpp"
#include "platform/macos/desktop/zip_library.hpp"
#include "platform/sys/trace_scope.hpp"

namespace halcyra::platform::macos::desktop {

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

struct ArchiveCloser {
  const Zip* z;
  void operator()(zip_t* za) const { z->discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// Unix mode type bits of an entry, or 0 when the entry carries no type.
std::uint32_t entry_type(const Zip& z, zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (z.file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return 0;
  if (attributes == 0) return 0;
  if (opsys == ZIP_OPSYS_UNIX) return (attributes >> 16) & S_IFMT;
  if (opsys == ZIP_OPSYS_DOS) return (attributes & 0x10u) ? S_IFDIR : S_IFREG;
  return 0;
}

// Reads the entry's local header through the reader without decompressing anything, and refuses
// what the extractor could not expand faithfully: encryption and methods beyond stored/deflate.
Result<zip_uint64_t> open_entry(const Zip& z, zip_t* za, zip_uint64_t index) {
  zip_stat_t st;
  z.stat_init(&st);
  if (z.stat_index(za, index, 0, &st) != 0) return std::unexpected(fail(z.strerror(za)));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return std::unexpected(fail(zip_text(z, ZIP_ER_ENCRNOTSUPP)));
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
      st.comp_method != ZIP_CM_DEFLATE) {
    return std::unexpected(fail(zip_text(z, ZIP_ER_COMPNOTSUPP)));
  }
  // Raw access reads and checks the local header without setting up a decompressor: the method
  // and encryption were judged above, and no data is read.
  zip_file_t* file = z.fopen_index(za, index, ZIP_FL_COMPRESSED);
  if (file == nullptr) return std::unexpected(fail(z.strerror(za)));
  z.fclose(file);
  if (!(st.valid & ZIP_STAT_SIZE)) return std::unexpected(fail(zip_text(z, ZIP_ER_INCONS)));
  return static_cast<zip_uint64_t>(st.size);
}

InstallerError inconsistent(const Zip& z, std::string_view display_path) {
  return fail(std::string(display_path) + ": " + zip_text(z, ZIP_ER_INCONS));
}

// libzip's name for an entry is its directory bytes with every NUL turned into a space; anything
// else means libzip read another directory than the one on disk, and the archive is ambiguous.
bool same_name(std::string_view libzip_name, std::string_view raw) {
  if (libzip_name.size() != raw.size()) return false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (libzip_name[i] != (raw[i] == '\0' ? ' ' : raw[i])) return false;
  }
  return true;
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

Result<> check_entries(const Zip& z, zip_t* za, std::string_view bytes, std::string_view display_path) {
  const zip_int64_t count = z.get_num_entries(za, 0);
  if (count < 1 || static_cast<std::uint64_t>(count) > kMaxArchiveEntries) {
    return std::unexpected(
        fail("archive entry count " + std::to_string(count < 0 ? 0 : count) + " is outside the safe range"));
  }
  auto names = ZipDirectoryNames::locate(bytes);
  if (!names || names->count() != static_cast<std::uint64_t>(count))
    return std::unexpected(inconsistent(z, display_path));
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const zip_uint64_t size = TRY(open_entry(z, za, i));
    const char* libzip_name = z.get_name(za, i, ZIP_FL_ENC_RAW);
    if (libzip_name == nullptr) return std::unexpected(fail(z.strerror(za)));
    const auto raw = names->next();
    if (!raw || !same_name(libzip_name, *raw)) return std::unexpected(inconsistent(z, display_path));
    const std::string name = shown(*raw);
    const EntryPath path = resolve_entry_name(*raw);
    if (!path.contained) return std::unexpected(fail("archive entry " + name + " is absolute or traverses"));
    if (path.top != "Halcyra.app") return std::unexpected(fail("unexpected top-level archive entry " + name));
    const std::uint32_t type = entry_type(z, za, i);
    if (type != 0 && type != S_IFREG && type != S_IFDIR) {
      return std::unexpected(fail(name + " is a symlink or special file"));
    }
    if (__builtin_add_overflow(total, size, &total)) return std::unexpected(fail("archive size overflow"));
    if (total > kMaxArchiveExpansion) return std::unexpected(fail("archive expands beyond 2 GiB"));
  }
  return {};
}

Result<> check_source(const Zip& z, zip_source_t* source, std::string_view bytes, std::string_view display_path) {
  zip_error_t error;
  z.error_init(&error);
  Archive za(z.open_from_source(source, ZIP_RDONLY, &error), ArchiveCloser{&z});
  if (!za) {
    std::string text = std::string(display_path) + ": " + z.error_strerror(&error);
    z.error_fini(&error);
    z.source_free(source);
    return std::unexpected(fail(std::move(text)));
  }
  z.error_fini(&error);
  return check_entries(z, za.get(), bytes, display_path);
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

Result<> validate_desktop_archive(const std::string& archive_path) {
  const sys::TraceScope trace("archive_check");
  auto fd = fs::open_at(AT_FDCWD, archive_path.c_str(), fs::kReadFlags);
  if (!fd) return std::unexpected(InstallerError::io(archive_path, fd.error()));
  auto st = fs::stat_fd(fd->get());
  if (!st) return std::unexpected(InstallerError::io(archive_path, st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(InstallerError::io(archive_path, EINVAL));
  // The reader works on a read-only mapping: its directory and header reads are then memory
  // accesses instead of a seek and a stat per entry, and the bytes stay in the page cache.
  auto mapped = TRY(download::MappedFile::map(fd->get(), archive_path));
  return validate_desktop_archive_bytes(mapped.text(), archive_path);
}

Result<> validate_desktop_archive_bytes(std::string_view bytes, std::string_view display_path) {
  const Zip& z = *TRY(zip_library::api(kStep));
  zip_error_t error;
  z.error_init(&error);
  zip_source_t* source = z.source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  z.error_fini(&error);
  if (source == nullptr) return std::unexpected(fail(std::string(display_path) + ": out of memory"));
  return check_source(z, source, bytes, display_path);
}

}  // namespace halcyra::platform::macos::desktop
