/*
 * Feeds small literal documents to read_strict and checks its result: a document with the pointers
 * of its repeated members, or an error with kind, key, pointer and text. The second argument
 * bounds open containers; the third decides whether a repeat is recorded or ends the read.
 */
#include "json/strict_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halcyra::json {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictReader, RecordsEveryRepeatedMemberByPointer) {
  auto doc = read_strict(R"({"a":1,"a":2,"b":{"x/y":[{"~":0,"~":1}],"x/y":3}})", 8, OnRepeat::Record);
  ASSERT_TRUE(doc) << doc.error().text;
  // JSON Pointer writes / as ~1 and ~ as ~0. The inner repeat stays reported although the array
  // holding it is replaced by 3.
  EXPECT_EQ(doc->repeated, (Pointers{"/a", "/b/x~1y", "/b/x~1y/0/~0"}));
  // The last value wins, at the position of the first.
  EXPECT_EQ(doc->root.dump(), R"({"a":2,"b":{"x/y":3}})");
}

TEST(StrictReader, StopsAtTheFirstRepeatedMember) {
  auto doc = read_strict(R"({"a":{"k":1,"k":2},"b":1,"b":2)", 8, OnRepeat::Stop);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind, ReadFailure::Kind::Repeated);
  EXPECT_EQ(doc.error().key, "k");
  EXPECT_EQ(doc.error().pointer, "/a/k");
}

TEST(StrictReader, BoundsTheNumberOfOpenContainers) {
  EXPECT_TRUE(read_strict(nested(4), 4, OnRepeat::Stop));
  auto deep = read_strict(R"({"x":)" + nested(4) + "}", 4, OnRepeat::Stop);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ReadFailure::Kind::TooDeep);
  // The object and three brackets fill the bound of 4; the pointer names the innermost of those,
  // not the refused fifth container.
  EXPECT_EQ(deep.error().pointer, "/x/0/0");
  // A hostile depth is refused without recursion.
  EXPECT_FALSE(read_strict(nested(1'000'000), 128, OnRepeat::Record));
}

TEST(StrictReader, RefusesTrailingTextAndNamesTheSyntaxError) {
  for (const char* text : {"{} x", "{}{}", "[1,]", "", "{\"a\":1} // c"}) {
    auto doc = read_strict(text, 8, OnRepeat::Record);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().kind, ReadFailure::Kind::Syntax) << text;
    EXPECT_TRUE(doc.error().text.starts_with("parse error at line 1, column ")) << doc.error().text;
  }
  EXPECT_TRUE(read_strict(" {} \n", 8, OnRepeat::Record));
}

}  // namespace
}  // namespace halcyra::json
