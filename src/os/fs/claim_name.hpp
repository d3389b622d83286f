// A name root must own in a folder every account can write to ("/private/var/tmp", world-writable
// and sticky). Any local account can take such a name first: a file, a FIFO, a symbolic link or a
// directory of theirs there would stop every later root run of every user. The sticky bit still
// lets root rename another account's entry, so the entry is exchanged for a new directory of root's
// and moved aside under a name recording its owner and inode: never followed, never opened, never
// deleted, because what it holds is that account's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"

namespace halcyra::os::fs {

// Another account's entry that was found at a claimed name, and where it is now.
struct MovedAside {
  std::string from;  // the claimed name's path
  std::string to;    // the entry's path now
  std::uint32_t uid = 0;
  std::uint64_t ino = 0;
};

struct ClaimedName {
  bool created = false;  // a new 0:0 0700 directory is at the name
  std::optional<MovedAside> moved_aside;
};

// Makes the name `leaf` of the open folder (dir_path names it in messages) hold an entry of root's:
//   - nothing there: a 0700 directory is created by mkdirat (root's, as this process is root);
//   - an entry of uid 0: left as it is, for the caller to check like any existing one;
//   - another account's entry, in a sticky folder that others can write: a new 0:0 0700 directory is
//     made under a private name and atomically exchanged with the entry, which is then renamed,
//     without replacing anything, to "{leaf}.foreign-uid{uid}-ino{ino}-{random}". Had a root entry
//     appeared at the name meanwhile (another root run), it is exchanged back and kept.
// In a folder without the sticky bit or not writable by others, an entry of another account is left
// for the caller to refuse: nobody but root could have put it there. The exchange ends the race with
// an account that recreates its entry: once root's directory holds the name, the sticky bit keeps
// the account from removing it. Failures are `step`'s HostStep, or the path's Io error.
Result<ClaimedName> claim_root_directory(int dir_fd, std::string_view dir_path, std::string_view leaf,
                                         std::string_view step);

// "{leaf}.foreign-uid{uid}-ino{ino}-{8 random hex digits}": where another account's entry is moved.
std::string foreign_aside_name(std::string_view leaf, std::uint32_t uid, std::uint64_t ino);

// Renames the entry `current` of the open folder `dir_fd` (dir_path names it), without replacing
// anything, to foreign_aside_name(leaf, moved.uid, moved.ino), drawing a new name on a collision, up
// to 8 times. On success moved.to names it there; otherwise moved.to is left as it was. The errno of
// the last failure, or 0.
int rename_foreign_aside(int dir_fd, std::string_view dir_path, std::string_view current, std::string_view leaf,
                         MovedAside& moved);

// The informational line of a move: "halcyra-installer-core: moved aside {from}, which belongs to
// uid {uid} (inode {ino}), to {to}\n".
std::string moved_aside_line(const MovedAside& moved);

}  // namespace halcyra::os::fs
