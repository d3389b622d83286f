// The strict JSON reader under the manifest: one pass over the text into an order-preserving value,
// refusing trailing text and nesting deeper than kMaxDepth, and remembering every object key that
// occurred more than once (the plain reader would silently keep the last). Typed readers then walk
// the value with ObjectReader, which knows the path of every member for its error texts.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace halcyra::manifest::json {

using Json = nlohmann::ordered_json;

// Why the document does not read, naming the member; the callers embed the detail in their own
// documented texts ("invalid manifest JSON: {detail}" for the manifest).
struct ReadError {
  std::string detail;
};
template <class T>
using Read = std::expected<T, ReadError>;

inline constexpr std::size_t kMaxDepth = 128;

// JSON pointers of the members whose key occurred more than once in their object. The value kept is
// the last one, at the position of the first.
using Duplicates = std::set<std::string, std::less<>>;

struct Document {
  Json root;
  Duplicates duplicates;
};

// Syntax errors name line and column.
Read<Document> read_document(std::string_view text);

// "/a/b" for a member, "the top level" for the root.
std::string describe_path(std::string_view pointer);
std::string child_pointer(std::string_view pointer, std::string_view key);

// Typed access to the listed members of one object.
class ObjectReader {
 public:
  // Fails unless `value` is an object.
  static Read<ObjectReader> open(const Json& value, const Duplicates& duplicates, std::string pointer);

  // The member, or null when absent; a member given twice is an error.
  Read<const Json*> member(std::string_view key) const;
  // Either of two names of the same member (both present: given twice).
  Read<const Json*> member(std::string_view key, std::string_view alias) const;

  Read<std::optional<std::string>> optional_text(std::string_view key) const;
  Read<std::string> required_text(std::string_view key) const;
  Read<std::string> text_or(std::string_view key, std::string_view fallback) const;
  Read<bool> required_bool(std::string_view key) const;
  Read<bool> bool_or(std::string_view key, bool fallback) const;

  ReadError missing(std::string_view key) const;
  std::string pointer_of(std::string_view key) const { return child_pointer(pointer_, key); }
  const std::string& pointer() const { return pointer_; }
  const Json& object() const { return *object_; }
  const Duplicates& duplicates() const { return *duplicates_; }

 private:
  ObjectReader(const Json& object, const Duplicates& duplicates, std::string pointer)
      : object_(&object), duplicates_(&duplicates), pointer_(std::move(pointer)) {}

  const Json* object_;
  const Duplicates* duplicates_;
  std::string pointer_;
};

// "invalid type: {found}, expected {expected} at {where}".
ReadError invalid_type(const Json& found, std::string_view expected, std::string_view pointer);

Read<std::string> as_text(const Json& value, std::string_view pointer);

}  // namespace halcyra::manifest::json
