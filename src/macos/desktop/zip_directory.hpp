// A zip central directory read straight from the archive's bytes, entry by entry, with no
// allocation and no conversion of what the check does not judge (times, CRCs, comments). A
// general zip reader builds an object per entry and turns each DOS time into a calendar time,
// which for 100,000 entries costs a hundred milliseconds; this walk costs a few.
//
// The names are the directory's own bytes, NULs included: extractors cut a name at its first NUL,
// so a name judged after any conversion may not be the name that lands on disk.
//
// The reader is strict where extractors could disagree: one end record (the last one in the final
// 64 KiB, as extractors find it), a directory that lies wholly before it and holds exactly the
// declared records, a local header for every entry that repeats the directory's name, method and
// encryption bit and whose data lies before the directory, and a stored entry whose two sizes
// agree (an extractor copies the compressed size of a stored entry, whatever the other one says).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace halcyra::macos::desktop {

// Why an archive cannot be read; the archive check words each one.
enum class ZipFault {
  NotZip,        // no end record in the final 64 KiB
  MultiDisk,     // the end records name another disk or split the entry count
  Inconsistent,  // a record, size or offset that does not hold together
};

struct ZipEntry {
  std::string_view name;  // the directory's bytes, NULs included
  std::uint8_t host = 0;  // the "made by" system: 0 DOS, 3 Unix, ...
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;  // uncompressed
  std::uint64_t local_offset = 0;
  std::uint32_t external_attributes = 0;

  bool encrypted() const { return (flags & 0x0041u) != 0; }  // traditional or strong encryption
};

class ZipDirectory {
 public:
  static std::expected<ZipDirectory, ZipFault> locate(std::string_view archive);

  // The number of entries the end record declares.
  std::uint64_t count() const { return count_; }

  // The next entry in directory order; Inconsistent once a record is malformed or runs past the
  // directory, or when the directory holds bytes beyond its declared records. Nothing after
  // `count()` entries.
  std::expected<std::optional<ZipEntry>, ZipFault> next();

  // Whether the entry's local header is where the directory says and agrees with it, with the
  // entry's data before the directory. Reads the header only.
  bool local_header_agrees(const ZipEntry& entry) const;

 private:
  ZipDirectory(std::string_view archive, std::string_view directory, std::uint64_t count)
      : archive_(archive), rest_(directory), count_(count) {}
  std::string_view archive_;  // everything before the directory: local headers and data
  std::string_view rest_;
  std::uint64_t count_ = 0;
  std::uint64_t read_ = 0;
};

}  // namespace halcyra::macos::desktop
