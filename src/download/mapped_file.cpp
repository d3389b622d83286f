/*
 * Maps a whole file read-only and gives the mapping to a move-only owner that unmaps it when
 * destroyed or assigned over. A null base with size zero stands for both an empty file and a
 * moved-from object, and each unmap tests for it, so no mapping is released twice.
 */
#include "download/mapped_file.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace halcyra::download {

Result<MappedFile> MappedFile::map(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(InstallerError::io(std::string(path), errno));
  // mmap refuses a length of zero, so an empty file gets the null state instead of an error.
  if (st.st_size <= 0) return MappedFile(nullptr, 0);
  if (static_cast<unsigned long long>(st.st_size) > std::numeric_limits<std::size_t>::max())
    return std::unexpected(InstallerError::io(std::string(path), EFBIG));
  const auto size = static_cast<std::size_t>(st.st_size);
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (base == MAP_FAILED) return std::unexpected(InstallerError::io(std::string(path), errno));
  // One front-to-back pass per check: read ahead aggressively, drop behind.
  (void)::madvise(base, size, MADV_SEQUENTIAL);
  return MappedFile(base, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) ::munmap(base_, size_);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

}  // namespace halcyra::download
