// Our own layer over the few system calls that exist only on macOS. Everything above this layer is
// the same code on macOS and on Linux (where the project is built and tested). Each call returns
// its value or the errno of the failure; callers turn that into their documented error.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "os/sys/unique_fd.hpp"

namespace halcyra::os::sys {

template <class T = void>
using SysResult = std::expected<T, int>;  // error: errno

// Exchange two names atomically (renameatx_np RENAME_SWAP / renameat2 RENAME_EXCHANGE). Both must
// exist.
SysResult<> rename_exchange(int from_dir, const char* from, int to_dir, const char* to);

// Rename onto a name that must not exist (RENAME_EXCL / RENAME_NOREPLACE): EEXIST if it does.
SysResult<> rename_noreplace(int from_dir, const char* from, int to_dir, const char* to);

// The two strengths of a sync. A full sync reaches stable storage (F_FULLFSYNC on macOS, which
// also flushes the drive's cache; fsync here); a plain sync hands the data to the drive (fsync),
// enough for entries the next run can re-create but not for a record that must survive a power cut.
enum class SyncKind : unsigned char { full, plain };

// Full sync of a file or directory to stable storage, retried on EINTR.
SysResult<> full_sync(int fd);
// Plain sync of a file or directory, retried on EINTR.
SysResult<> plain_sync(int fd);

// Test-only observer of durability points: when installed, it runs at the start of every sync
// (full or plain) with the descriptor being synced and the sync's strength, so a crash test can end
// the process at its N-th durable write (a write's file sync comes before its rename, the directory
// sync after it) or record what a power cut would lose. A non-zero return is an errno the sync then
// fails with, without syncing: a full disk or a failing drive at that point. No hook is installed in
// the product; the cost is one relaxed atomic load per sync.
using DurabilityHook = int (*)(int fd, SyncKind kind);
void set_durability_hook(DurabilityHook hook) noexcept;

// A file created in the directory with no name at all (O_TMPFILE), open read-write with this mode:
// nobody can open it by name, and a kill before link_unnamed leaves nothing behind. EOPNOTSUPP
// where the system or the file system offers none (macOS always); callers then create an exclusive
// named temporary instead.
SysResult<UniqueFd> open_unnamed(int dir_fd, mode_t mode);
// Gives a file from open_unnamed its first name; EEXIST when the name is taken (never replaced).
SysResult<> link_unnamed(int fd, int dir_fd, const char* name);

// The change time (ctime) of an lstat/fstat result, in nanoseconds since the epoch (st_ctimespec on
// macOS, st_ctim here). The kernel sets it on every change of the object's bytes, metadata or
// extended attributes, and no call lets an unprivileged owner set it back.
std::int64_t change_time_ns(const struct stat& st) noexcept;
// The modification time (mtime) in the same unit.
std::int64_t modify_time_ns(const struct stat& st) noexcept;
// The wall clock in the same unit and on the same clock the kernel stamps those times from.
std::int64_t wall_clock_ns() noexcept;

// The kernel's start time of a process, rendered "{seconds}:{microseconds}" since the epoch. Two
// observations of a pid are the same process only if these are equal.
SysResult<std::string> process_start_identity(pid_t pid);

struct ProcessGroupState {
  pid_t pgrp = 0;
  bool zombie = false;
  pid_t pid = 0;  // the pid the record describes, as the kernel reported it
};
// The process group of a pid and whether it is a zombie (exited, not yet reaped). ESRCH if gone.
SysResult<ProcessGroupState> process_group_state(pid_t pid);

// Pids whose process group is pgrp, at most max_pids of them (the macOS listing is bounded by a
// 16,384-byte buffer, 4,096 pids). E2BIG if more than max_pids were found.
inline constexpr std::size_t kMaxGroupPids = 4096;
SysResult<std::vector<pid_t>> pids_in_group(pid_t pgrp, std::size_t max_pids = kMaxGroupPids);

// A descriptor that becomes readable once the child pid has exited (a pidfd), so a caller can block
// on the exit instead of polling; the child stays unreaped. ENOSYS where the system offers none
// (callers then poll).
SysResult<UniqueFd> process_exit_descriptor(pid_t pid);

// A read-write, close-on-exec file that no directory names: nobody else can open it, and it
// vanishes with its last descriptor. Used for capturing a command's output.
SysResult<UniqueFd> anonymous_file(const char* purpose);

// Executable path of a running pid (proc_pidpath / readlink of /proc/<pid>/exe).
SysResult<std::string> process_path(pid_t pid);

// The per-user temporary directory (confstr _CS_DARWIN_USER_TEMP_DIR); none on Linux.
std::optional<std::string> user_temp_dir();

}  // namespace halcyra::os::sys
