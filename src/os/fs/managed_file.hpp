// Files in the console user's home: read, checked, written and removed through a walked parent
// descriptor. A file is written by exclusive creation of a temporary beside it and published with
// an exclusive rename (new target) or an atomic exchange whose displaced object must be the very
// file that was checked; removal exchanges the file with an empty placeholder the same way. An
// object substituted between check and change is thereby detected and put back.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/claim_name.hpp"
#include "os/fs/file_copy.hpp"
#include "os/fs/identity.hpp"
#include "os/fs/managed_root.hpp"
#include "os/fs/private_leaf.hpp"

namespace halcyra::os::fs {

// The file holds exactly these bytes with this owner (the root's uid:gid) and mode, durably. The
// parent directory must already exist (secure_mkdir first); a target that is not a single-link
// regular file is refused.
Result<> secure_atomic_write(const ManagedRoot& root, std::string_view path, std::string_view bytes,
                             std::uint32_t mode);
// The same with the whole contents of another open file, copied without holding them in memory:
// how a large verified artifact reaches the home.
Result<> secure_atomic_write(const ManagedRoot& root, std::string_view path, SourceFile source,
                             std::uint32_t mode);

// secure_atomic_write of a file that must be put back whatever the user left at its name (a rollback
// restoring it): an entry there that is not a single-link regular file (a FIFO, a link, a second name
// of a file, a folder) is exchanged for the new file and renamed, without replacing anything, to
// "{leaf}.foreign-uid{uid}-ino{ino}-{random}" beside it; never opened, followed or deleted. Returns
// that move, for the caller's report line.
Result<std::optional<MovedAside>> secure_reclaim_write(const ManagedRoot& root, std::string_view path,
                                                       SourceFile source, std::uint32_t mode);

Result<std::optional<MovedAside>> secure_reclaim_write(const ManagedRoot& root, std::string_view path,
                                                       std::string_view bytes, std::uint32_t mode);

// The regular file is gone; absent is success.
Result<> secure_remove(const ManagedRoot& root, std::string_view path);

// secure_remove of a file that must be gone whatever the user left at its name (a rollback removing
// what the install created): an entry there that is not a single-link regular file (a FIFO, a link,
// a second name of a file, a folder) is renamed, without replacing anything, to
// "{leaf}.foreign-uid{uid}-ino{ino}-{random}" beside it; never opened, followed or deleted. Returns
// that move, for the caller's report line.
Result<std::optional<MovedAside>> secure_reclaim_remove(const ManagedRoot& root, std::string_view path);

// The file is a single-link regular file of the root's uid:gid whose permission bits are `accepted`
// or, when given, `also_accepted`.
Result<> secure_validate(const ManagedRoot& root, std::string_view path, std::uint32_t accepted,
                         std::optional<std::uint32_t> also_accepted = std::nullopt);

// Bounds for files the user controls: a record or roster, and a property list. The user can
// plant a sparse file of any apparent size, so nothing is read or reserved beyond the bound.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{16} * 1024 * 1024;
inline constexpr std::size_t kMaxPlistBytes = std::size_t{1} * 1024 * 1024;
// The installed agentd binary and the installed-via records, read or hashed whole: room for any
// agentd we ship, and no more, so a file the user grew (or made sparse) to any size neither
// exhausts a root process's memory nor keeps it hashing for hours.
inline constexpr std::size_t kMaxManagedFileBytes = std::size_t{512} * 1024 * 1024;

// The bytes, or the permission bits (mode & 0777), of a checked single-link file of uid:gid. A file
// larger than max_bytes is the path's Io error naming its size, and is not read.
Result<std::string> secure_read(const ManagedRoot& root, std::string_view path, std::size_t max_bytes);
// secure_read of a file that may be absent: nullopt when the file or a directory on the way does not
// exist. Anything else at the name (a link, a FIFO, a hard link, another owner) is refused without
// blocking on it.
Result<std::optional<std::string>> secure_read_if_present(const ManagedRoot& root, std::string_view path,
                                                          std::size_t max_bytes);
Result<std::uint32_t> secure_mode(const ManagedRoot& root, std::string_view path);
// Whether anything is at the managed path, the leaf not followed: false when it or a directory on
// the way does not exist. The directories on the way are walked and checked as secure_walk checks
// them, so a link the user put in a middle component is refused (secure_walk's error) rather than
// answered for somewhere else.
Result<bool> secure_exists(const ManagedRoot& root, std::string_view path);
// The SHA-256 (lower-case hex) of exactly the bytes secure_read would return, after the same checks
// and with the same bound, computed without holding them.
Result<std::string> secure_sha256(const ManagedRoot& root, std::string_view path, std::size_t max_bytes);
// Exactly the bytes secure_read would return, after the same checks and with the same bound, made
// the private leaf of `dir` durably (private_leaf_write), without holding them.
Result<> secure_backup(const ManagedRoot& root, std::string_view path, std::size_t max_bytes, const PrivateDir& dir,
                       std::string_view leaf, LeafMode mode);

// The descriptor's stat, if it is a regular single-link file owned by uid:gid.
Result<struct stat> secure_file(int fd, std::string_view path, std::uint32_t uid, std::uint32_t gid);

// The identity of the object at the name (not followed), or nullopt when there is none.
Result<std::optional<RetainedLeafIdentity>> secure_leaf_identity(int dir_fd, std::string_view leaf);

// Exchanges new_name and target_name atomically and proves that the object now at new_name (the
// former target) is `expected`; otherwise swaps back and fails. path names the target in messages.
// If the swap back itself fails, both names are left as they are: the target holds the caller's
// object and new_name the unidentified one, which is never deleted.
Result<> secure_leaf_substitution(int dir_fd, std::string_view new_name,
                                  std::string_view target_name,
                                  const RetainedLeafIdentity& expected, std::string_view path);

}  // namespace halcyra::os::fs
