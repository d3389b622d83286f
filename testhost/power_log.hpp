// What the processes of a simulated host made durable, for a power-cut model of whole runs. A kill
// loses no kernel state; a power cut keeps only what some process synced. On a host the installer,
// the tools it starts and the daemons that outlive it (launchd, agentd) all write, so each of them
// appends every sync it makes to one log while that log exists ({root}/.testhost/power.log): the
// synced file's bytes or directory's entries as they are at the sync. The run that is cut appends
// the cut and ends. A test then replays the records before the cut into its model of the disk; what
// anyone wrote after the cut is lost with the power, as the processes that outlive the run are only
// ended afterwards. Each record is one write to a file opened O_APPEND, so records of two processes
// never interleave and their order is the order of the syncs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::testhost::power_log {

inline constexpr std::string_view kLogLeaf = "power.log";

// An inode number, and the birth time and generation of the file that had it (zero where the file
// system keeps none): inode numbers are reused, so a number alone does not name a file.
struct FileId {
  std::uint64_t ino = 0;
  std::int64_t born_sec = 0;
  std::uint32_t born_nsec = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// A file's bytes or a directory's entries, with its type, mode and owner.
struct Node {
  FileId id;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string bytes;                      // files
  std::map<std::string, FileId> entries;  // directories
};

// The whole contents of a regular file, read from offset 0 whatever fd's position.
std::string bytes_of(int fd);
// The birth of the entry `path` below dirfd (of dirfd itself when path is empty).
FileId id_of(int dirfd, const char* path, std::uint64_t ino);
// A directory's or a regular file's state through its descriptor (which may be write-only); nothing
// for other types.
std::optional<Node> capture(int fd);

// One sync: its strength and what it made durable (or handed to the drive, for a plain sync).
struct Record {
  bool full = true;
  Node node;
};

// The log every sync of this process goes to while it exists (not created here).
void attach(std::string log_path);
// Appends the sync of fd to the attached log, when there is one.
void synced(int fd, bool full = true);
// Appends the cut: records after it are lost.
void cut();
// The records of a log, in order, up to its cut (all of them when there is none).
std::vector<Record> read(const std::string& log_path);

}  // namespace halcyra::testhost::power_log
