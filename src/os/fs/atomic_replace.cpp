/*
 * Turns a plain path into an open directory plus a leaf name, hands both to durable_replace, and
 * translates the stage of any failure into an error naming the path concerned. The two public
 * overloads differ only in their content type, which selects the matching durable_replace
 * overload.
 */
#include "os/fs/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>

#include "os/fs/durable_file.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/temp_names.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::os::fs {

namespace {

template <class Content>
Result<> replace_path(std::string_view path_text, const Content& content, LeafMode mode) {
  const std::string target(path_text);
  auto io = [&](const std::string& where, int err) {
    return std::unexpected(InstallerError::io(where, err));
  };
  // The system calls below take C strings, which end at the first NUL, so an embedded one would
  // address a different, shorter path.
  if (!nul_free(path_text)) return io(target, EINVAL);
  const std::filesystem::path path(target);
  const std::filesystem::path parent = path.parent_path();
  const std::string leaf = path.filename().string();

  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return io(parent.string(), ec.value());
  }
  // ENOENT is the ordinary first write; any other stat error stops the call before a temporary
  // exists.
  if (auto st = stat_at(AT_FDCWD, target.c_str())) {
    if (!S_ISREG(st->st_mode))
      return std::unexpected(InstallerError::transaction_invariant(
          "refusing atomic replace of non-regular path " + target));
  } else if (st.error() != ENOENT) {
    return io(target, st.error());
  }

  // A bare name such as "state" has an empty parent and resolves to the current directory; making
  // it absolute also gives errors a full directory path.
  std::error_code ec;
  const std::filesystem::path dir_path =
      std::filesystem::absolute(parent.empty() ? std::filesystem::path(".") : parent, ec);
  if (ec) return io(target, ec.value());
  auto dir = open_at(AT_FDCWD, dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return io(dir_path.string(), dir.error());

  const mode_t perm = static_cast<mode_t>(leaf_permissions(mode));
  auto written = durable_replace(dir->get(), temp_name(".tmp."), leaf, content, perm, sys::SyncKind::full);
  if (!written) {
    // At sync_dir the rename has already happened, so the target holds the new content although
    // the call fails. Stages without a case of their own are reported against the target.
    switch (written.error().stage) {
      case DurableStage::mode:
        return io("<temporary installer file>", written.error().err);
      case DurableStage::sync_dir:
        return io(dir_path.string(), written.error().err);
      case DurableStage::read_source:
        // Only SourceFile has a `path` member, so this must be `if constexpr` for the byte-string
        // instantiation to compile.
        if constexpr (std::is_same_v<Content, SourceFile>) return io(std::string(content.path), written.error().err);
        return io(target, written.error().err);
      default:
        return io(target, written.error().err);
    }
  }
  return {};
}

}  // namespace

Result<> atomic_replace(std::string_view path, std::string_view bytes, LeafMode mode) {
  return replace_path(path, bytes, mode);
}

Result<> atomic_replace(std::string_view path, SourceFile source, LeafMode mode) {
  return replace_path(path, source, mode);
}

}  // namespace halcyra::os::fs
