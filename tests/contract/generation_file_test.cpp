// The generation file as one acquisition sees it: advanced from whatever a previous run, a crash or
// damage left, and never repaired or overwritten when it cannot be trusted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <optional>

#include "fence_support.hpp"

namespace halcyra::contract {
namespace {

using halcyra::testing::read_file;
using halcyra::testing::TempDir;
using halcyra::testing::write_file;
using testing::bad_check_slot;
using testing::slot_bytes;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One starting file and what a single acquisition must make of it. Generation 0 can stand for
// failure because no successful case here ends at 0: a file that is absent or empty starts at 1.
struct GenerationCase {
  const char* name;
  std::optional<std::string> initial;  // none: no file yet
  std::uint64_t generation;            // 0: the acquisition fails with `error`
  int candidate_slot;                  // written first; -1 when not applicable
  const char* error;
};

class GenerationFile : public ::testing::TestWithParam<GenerationCase> {
 protected:
  // Mode 0700 has to match expected_parent_mode in request(), which also asks for the parent to be
  // used as it is and not created.
  void SetUp() override { ASSERT_EQ(::mkdir(parent().c_str(), 0700), 0); }
  std::string parent() const { return dir_ / "fence"; }
  std::string file() const { return parent() + "/7.generation.fence"; }
  FenceRequest request() const {
    return FenceRequest{.parent = parent(),
                        .leaf = "7.generation.fence",
                        .expected_parent_uid = ::geteuid(),
                        .expected_parent_gid = ::getegid(),
                        .expected_parent_mode = 0700,
                        .create_and_seal_parent = false,
                        .create_leaf = true,
                        .target_uid = ::geteuid(),
                        .target_gid = ::getegid()};
  }

 private:
  TempDir dir_;
};

TEST_P(GenerationFile, AdvancesOrRefusesUntouched) {
  const GenerationCase& c = GetParam();
  // Without initial bytes no file is written, which is how the "Created" case differs from
  // "Empty": both reach generation 1, but only the first may report created.
  if (c.initial) write_file(file(), *c.initial, 0600);
  const std::string before = c.initial.value_or("");

  if (c.candidate_slot >= 0) {
    // The planner sees at most 48 bytes, the size of two 24-byte slots, so trailing bytes play no
    // part in choosing a slot. Planning is checked on its own because the finished file holds two
    // equal slots and no longer shows which was written first.
    auto plan = plan_generation_advance(std::as_bytes(std::span(before.data(), std::min<std::size_t>(before.size(), 48))));
    ASSERT_TRUE(plan) << describe(plan.error());
    EXPECT_EQ(plan->candidate_slot, static_cast<std::size_t>(c.candidate_slot));
    // The mirror is the other slot: candidate 1 gives mirror 0, and candidate 0 gives mirror 1.
    EXPECT_EQ(plan->mirror_slot, static_cast<std::size_t>(1 - c.candidate_slot));
  }

  auto fence = acquire_exclusion_fence(request());
  if (c.generation == 0) {
    ASSERT_FALSE(fence);
    EXPECT_EQ(fence.error().message(), testing::step_message(c.error));
    // A refusal must leave the file byte for byte as it was, so that damaged or exhausted evidence
    // is not replaced by a fresh count.
    EXPECT_EQ(read_file(file()), before);
    return;
  }
  ASSERT_TRUE(fence) << fence.error().message();
  ASSERT_TRUE(*fence);
  EXPECT_EQ((*fence)->generation, c.generation);
  EXPECT_EQ((*fence)->created, !c.initial.has_value());
  EXPECT_EQ((*fence)->path, file());
  // Bytes after the second slot survive an advance. "LongerThanTwoSlots" goes from 2, 2 and its
  // tail to 3, 3 and the same tail.
  std::string tail = before.size() > 48 ? before.substr(48) : "";
  EXPECT_EQ(read_file(file()), slot_bytes(c.generation) + slot_bytes(c.generation) + tail);
  // read_active_generation accepts exactly two slots, so a file that keeps a tail would read as
  // unsettled here even after a good advance.
  if (tail.empty()) {
    EXPECT_EQ(read_active_generation((*fence)->fd.get()), c.generation);
  }
}

// The newest valid slot is kept until the other one has been written. In "RightNewer" the slots
// hold 3 and 4, so the left takes 5 first and the right follows. In "TornCandidate" the twelve
// bytes that arrived include the low half of the generation, which already reads 6, yet the result
// is 5 + 1 because the zeroed check rejects that slot. At kMax another step would wrap to 0, so
// the acquisition fails, even if the older slot holds just 5.
INSTANTIATE_TEST_SUITE_P(
    Files, GenerationFile,
    ::testing::Values(
        GenerationCase{"Created", std::nullopt, 1, -1, ""},
        GenerationCase{"Empty", std::string(), 1, -1, ""},
        // Equal slots: the left counts as newest, so the right is written first.
        GenerationCase{"BothEqual", slot_bytes(1) + slot_bytes(1), 2, 1, ""},
        GenerationCase{"RightNewer", slot_bytes(3) + slot_bytes(4), 5, 0, ""},
        GenerationCase{"LeftBadCheck", bad_check_slot(9) + slot_bytes(5), 6, 0, ""},
        // A crash after the candidate write: the candidate is one ahead and wins.
        GenerationCase{"CrashAfterCandidate", slot_bytes(6) + slot_bytes(5), 7, 1, ""},
        // A torn candidate write fails its check; the untouched slot still stands.
        GenerationCase{"TornCandidate", slot_bytes(5) + slot_bytes(6).substr(0, 12) + std::string(12, '\0'), 6, 1, ""},
        GenerationCase{"OnlyLeftSlot", slot_bytes(7), 8, 1, ""},
        GenerationCase{"LeftSlotAndPartOfRight", slot_bytes(7) + "GFQZ", 8, 1, ""},
        GenerationCase{"LongerThanTwoSlots", slot_bytes(2) + slot_bytes(2) + "trailing bytes", 3, 1, ""},
        GenerationCase{"TenBytes", slot_bytes(1).substr(0, 10), 0, -1,
                       "both durable exclusion generation slots are invalid"},
        GenerationCase{"Zeros", std::string(48, '\0'), 0, -1,
                       "both durable exclusion generation slots are invalid"},
        GenerationCase{"BothBadChecks", bad_check_slot(4) + bad_check_slot(4), 0, -1,
                       "both durable exclusion generation slots are invalid"},
        GenerationCase{"WrongVersion",
                       [] {
                         // The check is computed from the generation alone and still matches after
                         // byte 4 changes from 1 to 2, so it is the header that makes both slots
                         // invalid.
                         std::string s = slot_bytes(3);
                         s[4] = 2;
                         return s + s;
                       }(),
                       0, -1, "both durable exclusion generation slots are invalid"},
        GenerationCase{"Exhausted", slot_bytes(kMax) + slot_bytes(kMax), 0, -1,
                       "durable exclusion generation is exhausted"},
        GenerationCase{"ExhaustedNewestOnly", slot_bytes(5) + slot_bytes(kMax), 0, -1,
                       "durable exclusion generation is exhausted"},
        GenerationCase{"OneBelowExhaustion", slot_bytes(kMax - 1) + slot_bytes(kMax - 1), kMax, 1, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct ActiveCase {
  const char* name;
  std::string bytes;
  std::optional<std::uint64_t> generation;
};

class ActiveGeneration : public ::testing::TestWithParam<ActiveCase> {};

// Only a settled file counts: the probe relies on a half-advanced file reading as invalid.
TEST_P(ActiveGeneration, IsSettledBothSlotsOrNothing) {
  TempDir dir;
  write_file(dir / "lock", GetParam().bytes, 0600);
  os::sys::UniqueFd fd(::open((dir / "lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(read_active_generation(fd.get()), GetParam().generation);
}

// "CandidateOnly" is the state between the two writes of an advance: 2 is in place and the mirror
// still holds 1. An acquisition can continue from there, but this reader must give no generation.
// "Short" lacks just the last of the 48 bytes.
INSTANTIATE_TEST_SUITE_P(
    Files, ActiveGeneration,
    ::testing::Values(ActiveCase{"Settled", slot_bytes(12) + slot_bytes(12), 12},
                      ActiveCase{"Empty", "", std::nullopt},
                      ActiveCase{"BaselineOnly", std::string(24, '\0') + slot_bytes(0), std::nullopt},
                      ActiveCase{"CandidateOnly", slot_bytes(2) + slot_bytes(1), std::nullopt},
                      ActiveCase{"OneBadCheck", slot_bytes(2) + bad_check_slot(2), std::nullopt},
                      ActiveCase{"Trailing", slot_bytes(2) + slot_bytes(2) + "x", std::nullopt},
                      ActiveCase{"Short", (slot_bytes(2) + slot_bytes(2)).substr(0, 47), std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(GenerationSlot, WriteFailuresNameTheirCause) {
  TempDir dir;
  write_file(dir / "lock", "", 0600);
  os::sys::UniqueFd read_only(::open((dir / "lock").c_str(), O_RDONLY | O_CLOEXEC));
  // Writing through a read-only descriptor fails with EBADF. The expected message carries that
  // system error and not the label passed as the last argument.
  auto w = write_generation_slot(read_only.get(), 1, 3, "candidate generation slot");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), testing::step_message("persist exclusion generation slot: " + testing::os_error_text(EBADF)));

  os::sys::UniqueFd rw(::open((dir / "lock").c_str(), O_RDWR | O_CLOEXEC));
  // Slot 1 starts at offset 24. Writing it into an empty file leaves a gap before it, which reads
  // back as 24 zero bytes.
  ASSERT_TRUE(write_generation_slot(rw.get(), 1, 3, "baseline slot"));
  EXPECT_EQ(read_file(dir / "lock"), std::string(24, '\0') + slot_bytes(3));
}

TEST(GenerationSlot, LayoutIsLittleEndianWithRotatedCheck) {
  std::string s = slot_bytes(0x0102030405060708ULL);
  EXPECT_EQ(s.substr(0, 8), std::string("GFQZ\x01\0\0\0", 8));
  EXPECT_EQ(s.substr(8, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  std::uint64_t check = 0;
  // The check is stored low byte first, so the loop runs from byte 23 down to 16. The cast to
  // unsigned char stops bytes of 0x80 and above from being sign-extended into the sum.
  for (int i = 7; i >= 0; --i) check = (check << 8) | static_cast<unsigned char>(s[16 + static_cast<std::size_t>(i)]);
  // Rotating 0x0102030405060708 left by 17 bits gives 0x06080A0C0E100204, which is then XORed with
  // the mask.
  EXPECT_EQ(check, std::rotl(0x0102030405060708ULL, 17) ^ kGenerationSlotMask);
}

}  // namespace
}  // namespace halcyra::contract
