// SHA-256 as lower-case hex, the form in which every digest is recorded and compared. Backed by
// OpenSSL's EVP (hardware SHA where the CPU has it).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace halcyra::base {

// Incremental digest for inputs that arrive in pieces or are mapped from a file.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes) { update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }
  // An unsigned integer as its sizeof(T) bytes, most significant first: the same bytes on every
  // machine, for digests that frame lengths and fields.
  template <std::unsigned_integral T>
  void update_be(T value) {
    std::array<std::byte, sizeof(T)> bytes{};
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[sizeof(T) - 1 - i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    update(bytes);
  }
  // The digest as 64 lower-case hex digits; the object starts over afterwards.
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha256_hex(std::span<const std::byte> bytes);
inline std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace halcyra::base
