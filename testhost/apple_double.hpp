// Extended attributes as a Mac keeps them, and the AppleDouble files that carry them through a zip.
// On the simulated host a Linux "user." attribute stands for the macOS attribute of the same name
// (user.com.apple.quarantine is com.apple.quarantine). ditto stores each file's attributes as an
// AppleDouble file "._name" (beside the file, or under a top-level "__MACOSX/" with --sequesterRsrc)
// in the layout of Apple's copyfile: a header, a Finder-info entry whose tail holds the "ATTR" block,
// and an empty resource-fork entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyra::testhost {

// macOS attribute names (without "user.") and their values, in name order.
using Xattrs = std::vector<std::pair<std::string, std::string>>;

Xattrs read_xattrs(const std::string& path);
// Sets each attribute (a symbolic link carries none); false if one could not be set.
bool write_xattrs(const std::string& path, const Xattrs& attrs);
bool set_xattr(const std::string& path, std::string_view name, std::string_view value);

std::string encode_apple_double(const Xattrs& attrs);
// The attributes of an AppleDouble file, or none when the bytes are not one.
std::optional<Xattrs> decode_apple_double(std::string_view bytes);

}  // namespace halcyra::testhost
