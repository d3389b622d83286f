// The one durable write of the program. A temporary is created in a directory descriptor (with no
// name at all where the system can, otherwise exclusively under a name of the caller's scheme),
// written, synced, and only then linked in at its target: replacing what is there, never replacing,
// or exchanging with it. The directory is then synced, fully or plainly. Until the link the
// temporary is the writer's alone, and its name (if it ever had one) is removed on every failure
// path by the destructor, so a failed write leaves the previous target and no debris.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "os/fs/file_copy.hpp"
#include "os/sys/syscalls.hpp"
#include "os/sys/unique_fd.hpp"

namespace halcyra::os::fs {

enum class LinkMode : std::uint8_t {
  replace,     // rename over the target
  no_replace,  // EEXIST if the target exists: a name created meanwhile is never overwritten
  exchange,    // the target and the temporary's name swap; both must exist
};

class DurableFile {
 public:
  // `temp_name` is where the file is named if it must be (a system without unnamed files, or a
  // replace or exchange, which go through a name); `mode` its permission bits at creation.
  static sys::SysResult<DurableFile> create(int dir_fd, std::string temp_name, mode_t mode);

  DurableFile(DurableFile&& other) noexcept;
  DurableFile& operator=(DurableFile&&) = delete;
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  ~DurableFile();

  int fd() const { return fd_.get(); }
  int dir_fd() const { return dir_fd_; }
  const std::string& temp_name() const { return temp_name_; }
  // Links of the file a caller checking it should expect: none while it is unnamed.
  nlink_t expected_links() const { return named_ ? 1 : 0; }

  sys::SysResult<> write(std::string_view bytes);
  // The file's own durability point: a full sync, before any link.
  sys::SysResult<> sync();
  // Gives an unnamed file its temporary name, for a caller that checks it by name before the link.
  sys::SysResult<> name_it();
  // Links the file in at `target`. After replace or no_replace the file is the target's and
  // nothing is left to remove. After an exchange the temporary's name holds what the target held:
  // still removed by the destructor unless keep() is called.
  sys::SysResult<> link(const char* target, LinkMode mode);
  // Leaves whatever the temporary's name holds where it is.
  void keep() { armed_ = false; }
  // The directory's durability point, after the link.
  sys::SysResult<> sync_dir(sys::SyncKind kind) const;

 private:
  DurableFile(int dir_fd, std::string temp_name, sys::UniqueFd fd, bool named);

  int dir_fd_;
  std::string temp_name_;
  sys::UniqueFd fd_;
  bool named_;
  bool armed_ = true;
};

// The whole write in one call, for records that need nothing between their bytes and their link:
// create, write, set `mode` exactly (the umask must not decide it), full sync, rename over `target`,
// sync of the directory. The failure carries the step it happened at.
enum class DurableStage : std::uint8_t { create, read_source, write, mode, sync_file, rename, sync_dir };
struct DurableFailure {
  DurableStage stage;
  int err;
};
std::expected<void, DurableFailure> durable_replace(int dir_fd, std::string temp_name,
                                                    const std::string& target, std::string_view bytes,
                                                    mode_t mode, sys::SyncKind dir_sync);
// The same with the whole contents of another open file (copy_whole_file): memory flat in its size.
std::expected<void, DurableFailure> durable_replace(int dir_fd, std::string temp_name,
                                                    const std::string& target, SourceFile source,
                                                    mode_t mode, sys::SyncKind dir_sync);

}  // namespace halcyra::os::fs
