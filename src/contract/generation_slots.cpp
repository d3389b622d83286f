/*
 * Encodes, checks and advances the two-slot generation counter on bytes in memory; reading and
 * writing the file is left to the caller. Decoding a slot tests its presence, magic, version and
 * check word, and both the planner and the settled test build on that: the planner makes do with
 * one valid slot, while the settled test demands two equal ones.
 */
#include "contract/generation_slots.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace halcyra::contract {
namespace {

constexpr std::array<std::byte, 4> kMagic = {std::byte{'G'}, std::byte{'F'}, std::byte{'Q'},
                                             std::byte{'Z'}};

template <class T>
void put_le(std::byte* at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
}

template <class T>
T get_le(const std::byte* at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value = static_cast<T>(value | (static_cast<T>(std::to_integer<std::uint8_t>(at[i])) << (8 * i)));
  return value;
}

}  // namespace

std::uint64_t generation_check(std::uint64_t generation) {
  return std::rotl(generation, 17) ^ kGenerationSlotMask;
}

GenerationSlot encode_generation_slot(std::uint64_t generation) {
  GenerationSlot slot{};
  std::memcpy(slot.data(), kMagic.data(), kMagic.size());
  put_le<std::uint32_t>(slot.data() + 4, kGenerationSlotVersion);
  put_le<std::uint64_t>(slot.data() + 8, generation);
  put_le<std::uint64_t>(slot.data() + 16, generation_check(generation));
  return slot;
}

std::optional<std::uint64_t> decode_generation_slot(std::span<const std::byte> file, std::size_t index) {
  // The index test comes first, so the size product cannot overflow. With 30 bytes, slot 0 can
  // decode and slot 1 is none.
  if (index > 1 || file.size() < (index + 1) * kGenerationSlotSize) return std::nullopt;
  const std::byte* s = file.data() + index * kGenerationSlotSize;
  if (std::memcmp(s, kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  if (get_le<std::uint32_t>(s + 4) != kGenerationSlotVersion) return std::nullopt;
  std::uint64_t generation = get_le<std::uint64_t>(s + 8);
  if (get_le<std::uint64_t>(s + 16) != generation_check(generation)) return std::nullopt;
  return generation;
}

std::string_view describe(GenerationFault fault) {
  switch (fault) {
    case GenerationFault::BothSlotsInvalid: return "both durable exclusion generation slots are invalid";
    case GenerationFault::Exhausted: return "durable exclusion generation is exhausted";
  }
  return "durable exclusion generation is unreadable";  // unreachable: -Wswitch names a new fault
}

// With 7 left and 6 right, the plan is 8 into slot 1, then into slot 0. If that stops after the
// first write, 7 and 8 make slot 1 the newest, so the next plan writes 9 into slot 0 and
// overwrites the intact 8 last.
std::expected<GenerationAdvance, GenerationFault> plan_generation_advance(std::span<const std::byte> file) {
  auto left = decode_generation_slot(file, 0);
  auto right = decode_generation_slot(file, 1);
  std::size_t newest;
  if (left && right) {
    newest = *right > *left ? 1 : 0;
  } else if (left || right) {
    newest = left ? 0 : 1;
  } else {
    return std::unexpected(GenerationFault::BothSlotsInvalid);
  }
  std::uint64_t current = newest == 0 ? *left : *right;
  // The next value would wrap to 0 and rank below the older slot.
  if (current == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(GenerationFault::Exhausted);
  return GenerationAdvance{current + 1, 1 - newest, newest};
}

std::optional<std::uint64_t> settled_generation(std::span<const std::byte> file) {
  if (file.size() != kGenerationFileSize) return std::nullopt;
  auto left = decode_generation_slot(file, 0);
  auto right = decode_generation_slot(file, 1);
  // Two valid but different slots are what an advance leaves between its two writes.
  if (!left || !right || *left != *right) return std::nullopt;
  return left;
}

}  // namespace halcyra::contract
