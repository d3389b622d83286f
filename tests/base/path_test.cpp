/*
 * Table-driven tests of how paths are cut: one table runs the same input through split_path,
 * path_names and path_components, another covers split_parent_leaf.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace halcyra::base {
namespace {

using namespace std::string_view_literals;
using Parts = std::vector<std::string_view>;

// Pieces are the raw text between slashes, so 7 slashes give 8 pieces. Names drop the empty and
// "." ones, and components are the names with a leading "/" for an absolute path.
struct SplitCase {
  std::string_view path;
  Parts pieces;      // split_path
  Parts names;       // path_names
  Parts components;  // path_components
};

class PathSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PathSplitting, PiecesNamesAndComponentsAgree) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(split_path(c.path), c.pieces);
  EXPECT_EQ(path_names(c.path), c.names);
  EXPECT_EQ(path_components(c.path), c.components);
}

// The sv suffix matters in the last row: it keeps the embedded NUL, where a plain literal would
// end after "a".
INSTANTIATE_TEST_SUITE_P(
    Table, PathSplitting,
    ::testing::Values(SplitCase{"", {""}, {}, {}},
                      SplitCase{"/", {"", ""}, {}, {"/"}},
                      SplitCase{"a", {"a"}, {"a"}, {"a"}},
                      // Empty and "." pieces carry no meaning; ".." is left for the caller to refuse.
                      SplitCase{"//a/./b//../", {"", "", "a", ".", "b", "", "..", ""}, {"a", "b", ".."},
                                {"/", "a", "b", ".."}},
                      SplitCase{"./x", {".", "x"}, {"x"}, {"x"}},
                      SplitCase{"a\0b/c"sv, {"a\0b"sv, "c"}, {"a\0b"sv, "c"}, {"a\0b"sv, "c"}}));

// A path without a slash has no parent and gives nullopt, while "/" is its own parent with an
// empty leaf.
TEST(SplitParentLeaf, CutsAtTheLastSlashAfterTrailingOnes) {
  struct Case {
    std::string_view path;
    std::optional<std::pair<std::string_view, std::string_view>> want;
  };
  const Case cases[] = {
      {"/var/tmp/tx", std::pair{"/var/tmp", "tx"}},
      {"/var/tmp/tx///", std::pair{"/var/tmp", "tx"}},
      {"/tx", std::pair{"/", "tx"}},
      {"/", std::pair{"/", ""}},
      {"a/..", std::pair{"a", ".."}},
      {"tx", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const auto got = split_parent_leaf(c.path);
    // Must be an ASSERT: it leaves the test on a mismatch, so want is not dereferenced below while
    // empty.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->parent, c.want->first);
      EXPECT_EQ(got->leaf, c.want->second);
    }
  }
}

}  // namespace
}  // namespace halcyra::base
