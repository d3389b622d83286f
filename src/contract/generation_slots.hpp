// The durable generation counter of an exclusion lock file: 48 bytes, two redundant 24-byte slots.
// An advance writes the slot that is not the newest first and mirrors it second, so a crash or a torn
// write between the two leaves one intact slot, and the next reader takes the valid newest one.
//
// Slot layout, integers little-endian:
//   0  4  magic "GFQZ"
//   4  4  format version, 1
//   8  8  generation
//   16 8  check: rotl(generation, 17) XOR kGenerationSlotMask
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace halcyra::contract {

inline constexpr std::size_t kGenerationSlotSize = 24;
inline constexpr std::size_t kGenerationFileSize = 2 * kGenerationSlotSize;
inline constexpr std::uint32_t kGenerationSlotVersion = 1;
// Shared by every reader and writer of a lock file, the uninstall side included.
inline constexpr std::uint64_t kGenerationSlotMask = 0x9e3779b97f4a7c15ULL;

using GenerationSlot = std::array<std::byte, kGenerationSlotSize>;

std::uint64_t generation_check(std::uint64_t generation);
GenerationSlot encode_generation_slot(std::uint64_t generation);

// The generation of slot `index` (0 left, 1 right) of a file's leading bytes, if that slot is wholly
// present and valid.
std::optional<std::uint64_t> decode_generation_slot(std::span<const std::byte> file, std::size_t index);

// One acquisition's advance: the new generation, the slot written first (the one that is not the
// newest) and the slot mirrored second.
struct GenerationAdvance {
  std::uint64_t generation = 0;
  std::size_t candidate_slot = 0;
  std::size_t mirror_slot = 0;
};

// Why a lock file admits no advance; the fence reports describe()'s text as its step detail.
enum class GenerationFault : std::uint8_t { BothSlotsInvalid, Exhausted };
// "both durable exclusion generation slots are invalid", "durable exclusion generation is exhausted".
std::string_view describe(GenerationFault fault);

// The advance from the first min(size, 48) bytes of a non-empty lock file. The newest valid slot wins,
// the left one on a tie.
std::expected<GenerationAdvance, GenerationFault> plan_generation_advance(std::span<const std::byte> file);

// The generation of a complete, settled lock file: exactly 48 bytes, both slots valid and equal.
// Anything else (empty, half advanced, damaged) is none.
std::optional<std::uint64_t> settled_generation(std::span<const std::byte> file);

}  // namespace halcyra::contract
