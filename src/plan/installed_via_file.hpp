// Reading the canonical installed-via record from the home it describes. The home's owner controls
// every name there, and the reader may be root: the record is read through the managed root of
// that owner (no link followed at any component, no blocking on a FIFO, a single-link regular file
// of the owner, at most kMaxRecordBytes).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"

namespace halcyra::plan {

// The record's text, or nullopt when it (or its folder) does not exist. The home is trusted as the
// directory it names, owned by whoever owns it; `record_path` lies below it. Text that is not
// UTF-8 is the path's Io error.
Result<std::optional<std::string>> read_installed_via_record(std::string_view home,
                                                             std::string_view record_path);

}  // namespace halcyra::plan
