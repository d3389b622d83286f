// A model of what a power cut leaves on disk. A kill keeps everything the kernel accepted; a power
// cut keeps only what was made durable: a file's contents and a directory's entries as of their
// last full sync. Every sync goes through the sys layer's durability hook, which calls record() with
// the descriptor and the sync's strength; everything present when the model starts counts as
// durable. A plain sync hands the file's state to the drive, whose cache a later full sync of any
// file flushes (F_FULLFSYNC): what plain syncs captured becomes durable at the next full sync, and
// is lost by a cut before it. Writes of other processes (the tools a run starts) are no different:
// durable only once something syncs them. apply() then turns the tree, in place, into what a power
// cut at that moment could leave: entries created or renamed into a directory since its last sync
// are undone (a renamed-over file is back under its old name, a new one is gone), and a file's bytes
// written since its last sync are lost (a file never synced comes back empty). Surviving files and
// directories keep their inodes, as they do on a real disk, so identities recorded before the cut
// still match. A file replaced by a rename since the last sync comes back under its name with its
// durable bytes. A plain unlink is kept even when unsynced: a removed inode cannot be brought back
// with its identity, and a cleanup that records identities would then refuse an entry no real disk
// could present. Inode numbers are reused, so a file is known by its number and its birth time: a
// number freed by an unlink and given to a new file names another file, which has none of the old
// one's durable state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testhost/power_log.hpp"

namespace halcyra::testing {

class PowerCutModel {
 public:
  // Everything under root as it is now is durable. With unlinks_come_back, a regular file unlinked
  // since its directory's last sync is back under its durable name with its durable bytes, owner
  // and mode, as a real disk may bring it back (in a new inode here: for code that holds no
  // identity of the file across the cut).
  explicit PowerCutModel(std::string root, bool unlinks_come_back = false);

  // A full sync of fd: its contents (file) or its entries (directory) become durable, and with them
  // what every plain sync since the last full one captured. A plain sync (full = false) only
  // captures them.
  void record(int fd, bool full = true);

  // Replaces the tree under root with the durable state.
  void apply() const;
  // A cut between two syncs, which some of the writes since then reached the disk and some did not:
  // each file and directory of the tree, and each state a plain sync handed to the drive, is kept
  // as it is now or lost, drawn from `seed`; then apply().
  void apply_partial(std::uint64_t seed);

  // The syncs of several processes, as a simulated host's power log recorded them, in order: each
  // as record() would take it.
  void replay(const std::vector<testhost::power_log::Record>& records);

 private:
  using FileId = testhost::power_log::FileId;
  using Node = testhost::power_log::Node;

  void take(Node node, bool full);
  void baseline(const std::string& path);
  void stage(const std::string& dir, const std::string& staging, std::set<std::string>& names) const;
  void place(const std::string& path, const FileId& id, const std::string& staging,
             const std::set<std::string>& names) const;

  std::string root_;
  bool unlinks_come_back_ = false;
  std::uint64_t root_ino_ = 0;
  std::map<std::uint64_t, Node> durable_;  // by inode
  std::map<std::uint64_t, Node> pending_;  // captured by plain syncs since the last full one
};

}  // namespace halcyra::testing
