// Lock-file contents are written by other processes (the account's own user owns the file), so the
// slot reader must take any bytes: never read past the data, and agree with itself on what it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "contract/generation_slots.hpp"

using namespace halcyra::contract;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  std::span<const std::byte> head = file.first(size < kGenerationFileSize ? size : kGenerationFileSize);

  auto left = decode_generation_slot(head, 0);
  auto right = decode_generation_slot(head, 1);
  auto advance = plan_generation_advance(head);
  // The newest valid slot, the left one on a tie, decides; an advance moves it strictly forward.
  if (!left && !right) {
    if (advance) std::abort();
  } else {
    const std::size_t newest = left && right ? (*right > *left ? 1 : 0) : (left ? 0 : 1);
    const std::uint64_t current = newest == 0 ? *left : *right;
    if (current == UINT64_MAX) {
      if (advance) std::abort();
    } else if (!advance || advance->generation != current + 1 || advance->mirror_slot != newest ||
               advance->candidate_slot != 1 - newest) {
      std::abort();
    }
  }

  // A settled file reads back as what was encoded into it.
  if (auto settled = settled_generation(file)) {
    if (*settled != *left || encode_generation_slot(*settled) != encode_generation_slot(*right))
      std::abort();
  }
  if (left) {
    GenerationSlot again = encode_generation_slot(*left);
    for (std::size_t i = 0; i < again.size(); ++i)
      if (again[i] != file[i]) std::abort();
  }
  return 0;
}
