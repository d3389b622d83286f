// Strict reading of the transaction layer's JSON records. nlohmann/json keeps the last of two
// members with the same name and says nothing; a record that can carry a member twice can show one
// value to a reviewer and another to the program, so repeated members are refused while parsing.
// Trailing text, comments and invalid UTF-8 are refused by the parser itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"

namespace halcyra::transaction::strict_json {

using Json = nlohmann::ordered_json;

// The records nest a few levels deep; more open containers than this are refused before they cost
// memory.
inline constexpr std::size_t kMaxDepth = 32;

// A parse or conversion failure, as a value; its text is the detail of the caller's documented error.
struct Failure {
  std::string text;
};
template <class T = void>
using Read = std::expected<T, Failure>;

std::unexpected<Failure> failure(std::string text);

// The whole text as one JSON value (only whitespace may follow it).
Read<Json> parse(std::string_view text);

// Reads the members of one object: each member may be taken once, and finish() refuses any member
// that was not taken. `record` names the object in messages.
class ObjectReader {
 public:
  // Fails unless `value` is an object.
  static Read<ObjectReader> open(const Json& value, std::string record);
  // Never null on success.
  Read<const Json*> required(std::string_view key);
  // nullptr when the member is absent.
  const Json* optional(std::string_view key);
  // Absent or null both read as nullptr.
  const Json* nullable(std::string_view key);
  // A required member of one type.
  Read<std::string> text(std::string_view key);
  Read<bool> boolean(std::string_view key);
  Read<std::uint32_t> u32(std::string_view key);
  Read<std::uint64_t> u64(std::string_view key);
  Read<std::int64_t> i64(std::string_view key);
  Read<> finish() const;
  const std::string& record() const { return record_; }

 private:
  ObjectReader(const Json& value, std::string record);
  const Json* find(std::string_view key);
  const Json* object_;
  std::string record_;
  std::vector<bool> taken_;
};

Read<std::string> as_string(const Json& value, std::string_view field);
Read<bool> as_bool(const Json& value, std::string_view field);
Read<std::uint32_t> as_u32(const Json& value, std::string_view field);
Read<std::uint64_t> as_u64(const Json& value, std::string_view field);
Read<std::int64_t> as_i64(const Json& value, std::string_view field);
// The value itself when it is an array.
Read<const Json*> as_array(const Json& value, std::string_view field);
Read<std::vector<std::string>> as_string_array(const Json& value, std::string_view field);

// Text of a library exception, for the caller's documented error.
std::string describe(const std::exception& error);

}  // namespace halcyra::transaction::strict_json
