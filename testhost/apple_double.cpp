/*
 * Reads and writes a file's extended attributes and converts a list of them to and from an
 * AppleDouble blob. Names in the list are the Mac ones; the "user." prefix exists only on disk,
 * added on writing and stripped on reading. The encoder puts the attribute table and the values
 * inside the Finder info entry, and the decoder finds them again through that entry. Integers in
 * the blob are big-endian, and value offsets count from its start.
 */
#include "apple_double.hpp"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace halcyra::testhost {
namespace {

constexpr std::string_view kUser = "user.";
constexpr std::uint32_t kMagic = 0x00051607;
constexpr std::uint32_t kVersion = 0x00020000;
constexpr std::uint32_t kFinderInfo = 9;
constexpr std::uint32_t kResourceFork = 2;
constexpr std::uint32_t kAttrMagic = 0x41545452;  // "ATTR"
constexpr std::size_t kHeader = 26 + 2 * 12;       // header and two entry descriptors
// 50 + 32 + 2 = 84, a multiple of four, so the attribute header is aligned; with its 36 bytes the
// entry table starts at 120.
constexpr std::size_t kAttrHeaderAt = kHeader + 32 + 2;  // after Finder info and its padding
constexpr std::size_t kAttrHeader = 36;

void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void set32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}
// Gives nullopt when the four bytes are not all there. That never equals a constant, so the
// decoder's magic comparisons also reject short input.
std::optional<std::uint32_t> get32(std::string_view b, std::size_t at) {
  if (at + 4 > b.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::optional<std::uint16_t> get16(std::string_view b, std::size_t at) {
  if (at + 2 > b.size()) return std::nullopt;
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

}  // namespace

Xattrs read_xattrs(const std::string& path) {
  Xattrs out;
  std::string names(4096, '\0');
  ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  if (n < 0 && errno == ERANGE) {
    // 65536 bytes is the Linux limit for a name list and also for one value, so a single retry is
    // enough here and the value buffer below needs none.
    names.resize(65536);
    n = ::llistxattr(path.c_str(), names.data(), names.size());
  }
  if (n <= 0) return out;
  names.resize(static_cast<std::size_t>(n));
  // The list is a run of NUL-terminated names; each step passes one name and its NUL.
  for (std::size_t pos = 0; pos < names.size();) {
    const std::string name = names.c_str() + pos;
    pos += name.size() + 1;
    if (!name.starts_with(kUser)) continue;
    std::string value(65536, '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    // An attribute that cannot be read, for instance because it has just been removed, is left out
    // and the rest are still returned.
    if (got < 0) continue;
    value.resize(static_cast<std::size_t>(got));
    out.emplace_back(name.substr(kUser.size()), std::move(value));
  }
  // The kernel promises no order; sorting makes the encoded bytes depend on the attributes alone.
  std::sort(out.begin(), out.end());
  return out;
}

bool set_xattr(const std::string& path, std::string_view name, std::string_view value) {
  const std::string full = std::string(kUser) + std::string(name);
  return ::lsetxattr(path.c_str(), full.c_str(), value.data(), value.size(), 0) == 0;
}

bool write_xattrs(const std::string& path, const Xattrs& attrs) {
  bool ok = true;
  // set_xattr stands before ok, so one failure does not keep the remaining attributes from being
  // written.
  for (const auto& [name, value] : attrs) ok = set_xattr(path, name, value) && ok;
  return ok;
}

std::string encode_apple_double(const Xattrs& attrs) {
  // The entry table first, to learn where the data starts.
  std::string entries;
  for (const auto& [name, value] : attrs) {
    // The length includes the NUL and must fit one byte, so a name longer than 254 characters is
    // cut.
    const std::size_t name_len = std::min<std::size_t>(name.size() + 1, 255);
    std::string e;
    put32(e, 0);  // data offset, set below
    put32(e, static_cast<std::uint32_t>(value.size()));
    put16(e, 0);
    e.push_back(static_cast<char>(name_len));
    e.append(name.substr(0, name_len - 1));
    e.push_back('\0');
    while (e.size() % 4 != 0) e.push_back('\0');
    entries += e;
  }
  // One attribute "a.b" with a 5-byte value: the entry is 11 + 4 = 15 bytes, padded to 16, so the
  // data starts at 84 + 36 + 16 = 136 and the total is 141.
  const std::size_t data_start = kAttrHeaderAt + kAttrHeader + entries.size();
  std::size_t data_at = data_start;
  std::string data;
  for (std::size_t pos = 0, i = 0; i < attrs.size(); ++i) {
    set32(entries, pos, static_cast<std::uint32_t>(data_at));
    data += attrs[i].second;
    data_at += attrs[i].second.size();
    const std::size_t name_len = static_cast<unsigned char>(entries[pos + 10]);
    // Must round exactly as the padding above did, or the next offset lands in the wrong place:
    // (11 + 4 + 3) / 4 * 4 = 16.
    pos += (11 + name_len + 3) / 4 * 4;
  }
  const std::size_t total = data_start + data.size();
  std::string out;
  put32(out, kMagic);
  put32(out, kVersion);
  out += "Mac OS X        ";
  put16(out, 2);
  put32(out, kFinderInfo);
  put32(out, static_cast<std::uint32_t>(kHeader));
  // The Finder info entry runs to the end of the blob, so it covers the attributes too; the
  // resource fork is empty and sits at the end.
  put32(out, static_cast<std::uint32_t>(total - kHeader));
  put32(out, kResourceFork);
  put32(out, static_cast<std::uint32_t>(total));
  put32(out, 0);
  out.append(32 + 2, '\0');  // Finder info, then padding to the attribute header
  put32(out, kAttrMagic);
  put32(out, 0);  // debug tag
  put32(out, static_cast<std::uint32_t>(total));
  put32(out, static_cast<std::uint32_t>(data_start));
  put32(out, static_cast<std::uint32_t>(data.size()));
  for (int i = 0; i < 3; ++i) put32(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(attrs.size()));
  out += entries;
  out += data;
  return out;
}

// nullopt means a wrong magic or version, or a truncated or inconsistent table; an empty list
// means a valid header without attributes.
std::optional<Xattrs> decode_apple_double(std::string_view b) {
  if (get32(b, 0) != kMagic || get32(b, 4) != kVersion) return std::nullopt;
  const auto count = get16(b, 24);
  if (!count) return std::nullopt;
  std::optional<std::uint32_t> finder_at;
  for (std::size_t i = 0; i < *count; ++i) {
    if (get32(b, 26 + 12 * i) == kFinderInfo) finder_at = get32(b, 26 + 12 * i + 4);
  }
  Xattrs out;
  if (!finder_at) return out;
  const std::size_t header = *finder_at + 32 + 2;
  if (get32(b, header) != kAttrMagic) return out;
  const auto n = get16(b, header + 34);
  if (!n) return std::nullopt;
  std::size_t pos = header + kAttrHeader;
  for (std::size_t i = 0; i < *n; ++i) {
    const auto offset = get32(b, pos);
    const auto length = get32(b, pos + 4);
    if (!offset || !length || pos + 11 > b.size()) return std::nullopt;
    const std::size_t name_len = static_cast<unsigned char>(b[pos + 10]);
    // The sum is taken in 64 bits, because a 32-bit offset plus length could wrap round and pass.
    // A zero name length is refused since name_len - 1 is used below to drop the NUL.
    if (name_len == 0 || pos + 11 + name_len > b.size() || *offset + std::uint64_t{*length} > b.size()) return std::nullopt;
    out.emplace_back(std::string(b.substr(pos + 11, name_len - 1)), std::string(b.substr(*offset, *length)));
    pos += (11 + name_len + 3) / 4 * 4;
  }
  return out;
}

}  // namespace halcyra::testhost
