// A read-only mapping of an opened staged file, so that an artifact of any size is hashed and its
// signature checked in place: the bytes stay in the page cache and never land on the heap.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"

namespace halcyra::download {

class MappedFile {
 public:
  // Maps the whole file behind `fd` (which may be closed afterwards). An empty file maps to an empty
  // span. Failures are Io at `path`.
  static Result<MappedFile> map(int fd, std::string_view path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(base_), size_}; }
  std::string_view text() const { return {static_cast<const char*>(base_), size_}; }

 private:
  MappedFile(void* base, std::size_t size) : base_(base), size_(size) {}
  void* base_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace halcyra::download
