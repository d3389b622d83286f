// The one name a pass may open in the staging directory for a staged artifact path. Staged files are
// opened only by leaf name relative to the staging directory's descriptor, never by a path string,
// so a journal path can never steer a read or write elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "errors/installer_error.hpp"

namespace halcyra::download {

// The final component of a staged path: it must exist, be a normal name (not ".", ".." or a root),
// be valid UTF-8 and hold no "/" or NUL. Otherwise TransactionInvariant
// "artifact path {} has no safe leaf name".
Result<std::string> safe_leaf(std::string_view path);

}  // namespace halcyra::download
