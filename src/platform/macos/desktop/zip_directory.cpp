/*
 * Finds the central directory of a zip held in memory and steps through its records, handing out
 * each name as a view into the archive's own bytes. The search goes backwards to an end record,
 * follows a ZIP64 locator if one precedes it, and cuts out the directory only after checking its
 * extent against the archive. The archive bytes must outlive the walker and the names it returned.
 */
#include "platform/macos/desktop/zip_directory.hpp"

#include <algorithm>

namespace halcyra::platform::macos::desktop {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kEntrySize = 46;
constexpr std::size_t kMaxComment = 0xFFFF;

// Little-endian field of `width` bytes at `at`; the caller has checked the bounds.
std::uint64_t field(std::string_view bytes, std::size_t at, int width) {
  // Goes from the highest byte down: the bytes 50 4b 05 06 give 0x06054b50.
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

std::optional<std::size_t> last_end_record(std::string_view archive) {
  if (archive.size() < kEndSize) return std::nullopt;
  // The inner minimum keeps this from wrapping: 100 bytes give 78 - 78 = 0, and 100000 bytes give
  // 99978 - 65535 = 34443.
  const std::size_t lowest = archive.size() - kEndSize - std::min(archive.size() - kEndSize, kMaxComment);
  for (std::size_t at = archive.size() - kEndSize + 1; at-- > lowest;) {
    if (field(archive, at, 4) == kEndSignature) return at;
  }
  return std::nullopt;
}

struct Extent {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

// The ZIP64 end record linked from the locator just before the end record at `end`, if any.
std::optional<std::optional<Extent>> zip64_extent(std::string_view archive, std::size_t end) {
  if (end < kEnd64LocatorSize || field(archive, end - kEnd64LocatorSize, 4) != kEnd64LocatorSignature) {
    // An empty inner value means no ZIP64 locator, so the plain end record counts; an empty outer
    // one means a locator whose record is out of bounds or wrongly signed.
    return std::optional<Extent>();
  }
  const std::uint64_t at = field(archive, end - kEnd64LocatorSize + 8, 8);
  if (at > archive.size() || archive.size() - at < kEnd64Size) return std::nullopt;
  const auto record = static_cast<std::size_t>(at);
  if (field(archive, record, 4) != kEnd64Signature) return std::nullopt;
  return Extent{field(archive, record + 32, 8), field(archive, record + 40, 8), field(archive, record + 48, 8)};
}

}  // namespace

std::optional<ZipDirectoryNames> ZipDirectoryNames::locate(std::string_view archive) {
  const auto end = last_end_record(archive);
  if (!end) return std::nullopt;
  const auto zip64 = zip64_extent(archive, *end);
  if (!zip64) return std::nullopt;
  const Extent extent = zip64->value_or(
      Extent{field(archive, *end + 10, 2), field(archive, *end + 12, 4), field(archive, *end + 16, 4)});
  // Compared by subtraction, since offset plus size could overflow 64 bits.
  if (extent.offset > archive.size() || archive.size() - extent.offset < extent.size) return std::nullopt;
  return ZipDirectoryNames(
      archive.substr(static_cast<std::size_t>(extent.offset), static_cast<std::size_t>(extent.size)), extent.count);
}

std::optional<std::string_view> ZipDirectoryNames::next() {
  if (read_ == count_ || rest_.size() < kEntrySize || field(rest_, 0, 4) != kEntrySignature) return std::nullopt;
  const auto name = static_cast<std::size_t>(field(rest_, 28, 2));
  const std::size_t length = kEntrySize + name + field(rest_, 30, 2) + field(rest_, 32, 2);
  if (rest_.size() < length) return std::nullopt;
  const std::string_view out = rest_.substr(kEntrySize, name);
  rest_.remove_prefix(length);
  ++read_;
  return out;
}

}  // namespace halcyra::platform::macos::desktop
