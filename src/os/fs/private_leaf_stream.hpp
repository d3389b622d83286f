// A private leaf written piece by piece, for contents too large to hold in memory (downloaded
// artifacts): the same guarantees as private_leaf_write — the existing leaf checked first, an
// exclusive temporary beside it, mode and ownership re-checked on the written file, full sync,
// rename over the leaf, full sync of the directory — with the bytes appended as they arrive.
// Write-back of what is appended starts in the background as it goes, so the final sync waits only
// for the tail and the page cache never holds the whole file dirty.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"

namespace halcyra::os::fs {

class PrivateLeafWriter {
 public:
  // Refuses an existing leaf that is not a regular single-link file of the directory's owner, group
  // and `mode` (as private_leaf_write does), then creates the temporary. `dir` must outlive the
  // writer.
  static Result<PrivateLeafWriter> begin(const PrivateDir& dir, std::string_view leaf, LeafMode mode);

  PrivateLeafWriter(PrivateLeafWriter&&) noexcept;
  PrivateLeafWriter& operator=(PrivateLeafWriter&&) noexcept;
  ~PrivateLeafWriter();  // an uncommitted temporary is unlinked

  Result<> append(std::string_view bytes);
  // Appends the whole contents of the regular file behind `source` (from its start), copied inside
  // the kernel where the system can. `source_path` names it in messages.
  Result<> append_file(int source, std::string_view source_path);
  // The leaf's full path, as every message names it.
  const std::string& path() const;

  // Sets the mode, re-checks the written file, syncs it, renames it over the leaf and syncs the
  // directory. The writer is spent afterwards, whatever the outcome.
  Result<> commit();

 private:
  struct State;
  explicit PrivateLeafWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace halcyra::os::fs
