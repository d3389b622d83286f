// Names of the staged artifact files in a transaction's "staging" directory, and the one leaf that a
// pass may open there. Staged files are opened only by leaf name relative to the staging directory's
// descriptor, never by a path string, so a journal path can never steer a write elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "errors/installer_error.hpp"

namespace halcyra::download {

// The component with every character other than an ASCII letter, digit or "-" replaced by "_".
std::string sanitize_component(std::string_view component);

// The last "/"-separated segment of the URL's path, the query and fragment cut off first; "artifact"
// when that is empty. The authority never counts as a segment, so user information cannot become a
// file name.
std::string url_leaf(std::string_view url);

struct StagedPaths {
  std::string downloaded_path;  // staging/{component}-{leaf}.download
  std::string verified_path;    // staging/{component}-{leaf}.verified
};
StagedPaths staged_paths(std::string_view staging_dir, std::string_view component,
                         std::string_view url);

// The final component of a staged path: it must exist, be a normal name (not ".", ".." or a root),
// be valid UTF-8 and hold no "/" or NUL. Otherwise TransactionInvariant
// "artifact path {} has no safe leaf name".
Result<std::string> safe_leaf(std::string_view path);

}  // namespace halcyra::download
