/*
 * Walks a ZIP archive's central directory in memory, without unpacking anything. Locating it
 * starts from the end record, follows the ZIP64 records if present, and splits the archive into
 * the bytes before the directory and the directory itself. Entries are then read one at a time,
 * and each can be compared with its local header. The object keeps views into the archive, so
 * those bytes must outlive it. Lengths and offsets come from the archive and are checked against
 * the bytes at hand before use.
 */
#include "macos/desktop/zip_directory.hpp"

#include <algorithm>

namespace halcyra::macos::desktop {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kEntrySize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::uint16_t kZip64Extra = 0x0001;

// Little-endian field of `width` bytes at `at`; the caller has checked the bounds.
std::uint64_t field(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  // Starts at the highest byte because the field is little-endian: bytes 50 4b give 0x4b50.
  for (int i = width - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

std::optional<std::size_t> last_end_record(std::string_view archive) {
  if (archive.size() < kEndSize) return std::nullopt;
  // The end record may be followed by a comment of up to 65535 bytes, so the search goes back that
  // far at most. An archive of 100000 bytes is searched from 99978 down to 34443; one of 1000
  // bytes, from 978 down to 0.
  const std::size_t lowest = archive.size() - kEndSize - std::min(archive.size() - kEndSize, kMaxComment);
  // The comparison happens before the decrement, so the body sees the last possible position first
  // and `lowest` last, and the unsigned index can reach 0 without looping on.
  for (std::size_t at = archive.size() - kEndSize + 1; at-- > lowest;) {
    if (field(archive, at, 4) == kEndSignature) return at;
  }
  return std::nullopt;
}

struct Extent {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;  // where the end records begin: the directory must end by then
};

// The directory's extent from the end record at `end`, or from the ZIP64 end record its locator
// links to when one sits just before it.
std::expected<Extent, ZipFault> extent_of(std::string_view archive, std::size_t end) {
  if (end < kEnd64LocatorSize || field(archive, end - kEnd64LocatorSize, 4) != kEnd64LocatorSignature) {
    // Both disk numbers must be 0 and the entry count on this disk must equal the total, so the
    // whole directory is in this one archive.
    if (field(archive, end + 4, 2) != 0 || field(archive, end + 6, 2) != 0 ||
        field(archive, end + 8, 2) != field(archive, end + 10, 2)) {
      return std::unexpected(ZipFault::MultiDisk);
    }
    return Extent{field(archive, end + 10, 2), field(archive, end + 12, 4), field(archive, end + 16, 4), end};
  }
  const std::size_t locator = end - kEnd64LocatorSize;
  if (field(archive, locator + 4, 4) != 0 || field(archive, locator + 16, 4) > 1) {
    return std::unexpected(ZipFault::MultiDisk);
  }
  const std::uint64_t at = field(archive, locator + 8, 8);
  // The first test keeps the subtraction from wrapping; the second leaves room for the fixed 56
  // bytes of the record before the locator.
  if (at > locator || locator - at < kEnd64Size) return std::unexpected(ZipFault::Inconsistent);
  const auto record = static_cast<std::size_t>(at);
  if (field(archive, record, 4) != kEnd64Signature) return std::unexpected(ZipFault::Inconsistent);
  if (field(archive, record + 16, 4) != 0 || field(archive, record + 20, 4) != 0 ||
      field(archive, record + 24, 8) != field(archive, record + 32, 8)) {
    return std::unexpected(ZipFault::MultiDisk);
  }
  // The limit is the start of the ZIP64 record here, not the ordinary end record, so the directory
  // cannot run into either.
  return Extent{field(archive, record + 32, 8), field(archive, record + 40, 8), field(archive, record + 48, 8), record};
}

// Replaces the directory fields that overflowed 32 (or 16) bits with their ZIP64 extra values,
// which follow in a fixed order and are present only for the fields that overflowed.
bool apply_zip64(std::string_view extra, ZipEntry& e, bool size_overflow, bool compressed_overflow,
                 bool offset_overflow, bool disk_overflow) {
  while (!extra.empty()) {
    // Extra data is a run of blocks, each with a 2-byte id and a 2-byte length. Leftover bytes too
    // few for that header, or a length beyond the data, make the entry inconsistent even when
    // nothing overflowed.
    if (extra.size() < 4) return false;
    const auto id = static_cast<std::uint16_t>(field(extra, 0, 2));
    const auto length = static_cast<std::size_t>(field(extra, 2, 2));
    if (extra.size() - 4 < length) return false;
    std::string_view data = extra.substr(4, length);
    extra.remove_prefix(4 + length);
    if (id != kZip64Extra) continue;
    for (auto [overflow, target] : {std::pair{size_overflow, &e.size}, std::pair{compressed_overflow, &e.compressed},
                                    std::pair{offset_overflow, &e.local_offset}}) {
      // A field that did not overflow takes no bytes from the block. With size and local offset
      // overflowed but not the compressed size, the first 8 bytes are the size and the next 8 the
      // offset.
      if (!overflow) continue;
      if (data.size() < 8) return false;
      *target = field(data, 0, 8);
      data.remove_prefix(8);
    }
    if (disk_overflow && (data.size() < 4 || field(data, 0, 4) != 0)) return false;
    // Clearing the flags marks the values as supplied: a later ZIP64 block changes nothing, and
    // the final test fails only if an overflowed field found no block.
    size_overflow = compressed_overflow = offset_overflow = disk_overflow = false;
  }
  return !size_overflow && !compressed_overflow && !offset_overflow && !disk_overflow;
}

}  // namespace

std::expected<ZipDirectory, ZipFault> ZipDirectory::locate(std::string_view archive) {
  const auto end = last_end_record(archive);
  if (!end) return std::unexpected(ZipFault::NotZip);
  const auto extent = extent_of(archive, *end);
  if (!extent) return std::unexpected(extent.error());
  // Written as a subtraction after the order test so that huge 64-bit values cannot wrap. With
  // limit 500 and offset 300, a size of 200 passes and 201 does not.
  if (extent->offset > extent->limit || extent->limit - extent->offset < extent->size) {
    return std::unexpected(ZipFault::Inconsistent);
  }
  const auto offset = static_cast<std::size_t>(extent->offset);
  return ZipDirectory(archive.substr(0, offset), archive.substr(offset, static_cast<std::size_t>(extent->size)),
                      extent->count);
}

std::expected<std::optional<ZipEntry>, ZipFault> ZipDirectory::next() {
  if (read_ == count_) {
    // The declared count and the directory's size must run out together; bytes left after the last
    // entry are a fault.
    if (!rest_.empty()) return std::unexpected(ZipFault::Inconsistent);
    return std::nullopt;
  }
  if (rest_.size() < kEntrySize || field(rest_, 0, 4) != kEntrySignature) {
    return std::unexpected(ZipFault::Inconsistent);
  }
  const auto name = static_cast<std::size_t>(field(rest_, 28, 2));
  const auto extra = static_cast<std::size_t>(field(rest_, 30, 2));
  // The entry's comment is not returned, but its length counts here, or the next entry would be
  // looked for too early.
  const std::size_t length = kEntrySize + name + extra + field(rest_, 32, 2);
  if (rest_.size() < length) return std::unexpected(ZipFault::Inconsistent);
  ZipEntry e;
  e.name = rest_.substr(kEntrySize, name);
  e.host = static_cast<std::uint8_t>(field(rest_, 5, 1));
  e.flags = static_cast<std::uint16_t>(field(rest_, 8, 2));
  e.method = static_cast<std::uint16_t>(field(rest_, 10, 2));
  e.compressed = field(rest_, 20, 4);
  e.size = field(rest_, 24, 4);
  e.local_offset = field(rest_, 42, 4);
  e.external_attributes = static_cast<std::uint32_t>(field(rest_, 38, 4));
  const std::uint64_t disk = field(rest_, 34, 2);
  // A 16-bit disk number of 0xFFFF defers to the ZIP64 value, which must be 0; otherwise the
  // number itself must be 0.
  if (!apply_zip64(rest_.substr(kEntrySize + name, extra), e, e.size == 0xFFFFFFFF, e.compressed == 0xFFFFFFFF,
                   e.local_offset == 0xFFFFFFFF, disk == 0xFFFF) ||
      (disk != 0 && disk != 0xFFFF)) {
    return std::unexpected(ZipFault::Inconsistent);
  }
  // The position moves only once the entry is accepted, so calling again after a fault meets the
  // same entry.
  rest_.remove_prefix(length);
  ++read_;
  return e;
}

bool ZipDirectory::local_header_agrees(const ZipEntry& e) const {
  // archive_ ends where the directory begins, so every bound below also keeps the entry before it.
  if (e.local_offset > archive_.size() || archive_.size() - e.local_offset < kLocalSize) return false;
  const std::string_view local = archive_.substr(static_cast<std::size_t>(e.local_offset));
  if (field(local, 0, 4) != kLocalSignature) return false;
  // Only bits 0 and 6 of the flags must match: 0x0008 against 0x0000 agrees, 0x0001 against 0x0000
  // does not.
  if (field(local, 8, 2) != e.method || ((field(local, 6, 2) ^ e.flags) & 0x0041u) != 0) return false;
  const auto name = static_cast<std::size_t>(field(local, 26, 2));
  const std::size_t header = kLocalSize + name + field(local, 28, 2);
  if (local.size() < header || local.substr(kLocalSize, name) != e.name) return false;
  // The data length is taken from the directory's value, with ZIP64 already applied, not from the
  // local header's own size fields.
  if (local.size() - header < e.compressed) return false;
  // Method 0 stores data uncompressed, so its two sizes must be equal.
  return e.method != 0 || e.compressed == e.size;
}

}  // namespace halcyra::macos::desktop
