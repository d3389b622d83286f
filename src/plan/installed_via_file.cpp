/*
 * Reads the record's text in steps that must each succeed: open the home, take owner and group
 * from that descriptor, build the managed root for them, read below it, then check the encoding.
 * The JSON itself is not parsed here.
 */
#include "plan/installed_via_file.hpp"

#include "base/utf8.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/managed_file.hpp"
#include "os/fs/managed_root.hpp"

namespace halcyra::plan {

Result<std::optional<std::string>> read_installed_via_record(std::string_view home,
                                                             std::string_view record_path) {
  namespace fs = os::fs;
  const std::string home_path(home);
  // c_str() ends at the first NUL, so a home with one inside would open a shorter path than the
  // one given.
  if (!fs::nul_free(home_path)) return std::unexpected(InstallerError::io(base::lossy_utf8(home), EINVAL));
  // The owner is read from the opened home itself; secure_root then insists on that owner.
  auto dir = fs::open_at(AT_FDCWD, home_path.c_str(), fs::kDirOpenFlags);
  if (!dir) return std::unexpected(InstallerError::io(base::lossy_utf8(home), dir.error()));
  auto st = fs::stat_fd(dir->get());
  if (!st) return std::unexpected(InstallerError::io(base::lossy_utf8(home), st.error()));
  const fs::ManagedRoot root = TRY(fs::secure_root(home, st->st_uid, st->st_gid));
  auto text = TRY(fs::secure_read_if_present(root, record_path, fs::kMaxRecordBytes));
  if (!text) return std::nullopt;
  // Yields an offset only for bad text.
  if (const auto bad = base::utf8_error_offset(*text)) {
    return std::unexpected(
        InstallerError::io_text(base::lossy_utf8(record_path), "file is not UTF-8 text: " + base::utf8_error_text(*bad)));
  }
  return text;
}

}  // namespace halcyra::plan
