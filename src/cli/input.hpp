// Bounded reading of the run's inputs: the manifest from standard input or a file, and the
// installed-via record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"

namespace halcyra::cli {

// The most a manifest may weigh; one byte more is refused, so a larger input is never held.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{16} * 1024 * 1024;

struct StdinRead {
  std::string bytes;
  int error = 0;          // errno of a failed read
  bool too_large = false;  // more than kMaxManifestBytes arrived
};

// Reads `fd` to its end, at most kMaxManifestBytes + 1 bytes, retrying interrupted reads.
StdinRead read_bounded(int fd);

// What a file read by path may be: a manifest may come from a pipe (a shell's process
// substitution); a record must be a regular file, and opening it never blocks.
enum class TextFile : std::uint8_t { manifest, record };

// The whole file as UTF-8 text, at most kMaxManifestBytes. Io with the path when it cannot be
// opened or read, is larger, is not UTF-8, or (a record) is not a regular file.
Result<std::string> read_text_file(const std::string& path, TextFile kind = TextFile::manifest);

}  // namespace halcyra::cli
