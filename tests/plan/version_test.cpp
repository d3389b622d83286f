#include <gtest/gtest.h>

#include "plan/version.hpp"

namespace halcyra::plan {
namespace {

struct Case {
  const char* installed;
  const char* release;
  std::optional<VersionRelation> expected;  // none: one side does not parse
};

class VersionOrder : public ::testing::TestWithParam<Case> {};

TEST_P(VersionOrder, ComparesBySemanticPrecedence) {
  const Case& c = GetParam();
  EXPECT_EQ(compare_versions(c.installed, c.release), c.expected) << c.installed << " vs " << c.release;
  // The order is antisymmetric: swapping the sides flips less and greater.
  if (c.expected) {
    const auto flipped = *c.expected == VersionRelation::Less    ? VersionRelation::Greater
                         : *c.expected == VersionRelation::Greater ? VersionRelation::Less
                                                                   : VersionRelation::Equal;
    EXPECT_EQ(compare_versions(c.release, c.installed), flipped);
  }
}

constexpr auto Less = VersionRelation::Less;
constexpr auto Equal = VersionRelation::Equal;
constexpr auto Greater = VersionRelation::Greater;

INSTANTIATE_TEST_SUITE_P(
    Table, VersionOrder,
    ::testing::Values(
        Case{"1.4.0", "1.5.0-rc.1", Less}, Case{"v1.5.0", "1.5", Equal}, Case{"2.0.0", "1.9.9", Greater},
        Case{"1.5.0-alpha.10", "1.5.0-alpha.9", Greater}, Case{"1.5.0-alpha.10", "1.5.0-alpha.beta", Less},
        Case{"1.5.0-rc.1", "1.5.0", Less}, Case{"1.5.0-alpha", "1.5.0-alpha.1", Less},
        Case{"1.5.0-1", "1.5.0-a", Less}, Case{"1.5.0-B", "1.5.0-a", Less},
        Case{"1.2.3+build.9", "1.2.3+other", Equal}, Case{" \t1.2.3\n", "1.2.3", Equal},
        Case{"\xE2\x80\x83" "1.2.3", "1.2.3", Equal},  // U+2003 em space is white space
        Case{"1.0.0-01", "1.0.0-1", Equal}, Case{"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", Less},
        Case{"18446744073709551615", "18446744073709551614", Greater}, Case{"1.10", "1.9", Greater},
        Case{"1.5.0-", "1.5.0", std::nullopt}, Case{"beta", "1.5.0", std::nullopt},
        Case{"1.5.0", "", std::nullopt}, Case{"-rc.1", "1.0", std::nullopt}, Case{"1..2", "1.2", std::nullopt},
        Case{"1.2.x", "1.2", std::nullopt}, Case{"18446744073709551616", "1", std::nullopt},
        Case{"vv1.0", "1.0", std::nullopt}, Case{"V1.0", "1.0", std::nullopt}, Case{"+1.0", "1.0", std::nullopt}));

}  // namespace
}  // namespace halcyra::plan
