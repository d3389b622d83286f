// The entry names of a zip central directory exactly as its bytes hold them. libzip hands a name
// out as a C string in which every NUL byte has become a space, while extractors cut a name at
// its first NUL: a name judged only through libzip may therefore not be the name that lands on
// disk. The archive check walks the directory itself as well and holds both views together.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halcyra::platform::macos::desktop {

class ZipDirectoryNames {
 public:
  // Finds the directory through the last end record in the archive's final 64 KiB (and the ZIP64
  // end record it links to, when there is one), as extractors do. Nothing when the end records or
  // the directory they declare lie outside the archive.
  static std::optional<ZipDirectoryNames> locate(std::string_view archive);

  // The number of entries the end record declares.
  std::uint64_t count() const { return count_; }

  // The next entry's raw name, in directory order; nothing once a record is malformed, runs past
  // the directory, or all `count()` records were read.
  std::optional<std::string_view> next();

 private:
  ZipDirectoryNames(std::string_view directory, std::uint64_t count) : rest_(directory), count_(count) {}
  std::string_view rest_;
  std::uint64_t count_ = 0;
  std::uint64_t read_ = 0;
};

}  // namespace halcyra::platform::macos::desktop
