/*
 * Parses JSON text and reads typed values from it, reporting what it refuses as a Failure with a
 * readable message. ObjectReader wraps one object and remembers which members were asked for. A
 * caller opens it, takes each member it knows, and calls finish() last, which refuses any member
 * left over. The as_ functions check a single value's type and range, and the reader's typed
 * getters are built on them.
 */
#include "transaction/journal/journal_strict_json.hpp"

#include <limits>

#include "json/strict_reader.hpp"

namespace halcyra::transaction::strict_json {
namespace {

// Non-ASCII characters are written as escapes, and invalid UTF-8 is replaced instead of making
// dump() throw, so bad input cannot turn the building of an error message into an exception.
std::string json_quoted(std::string_view text) {
  // Dumped as a JSON string so that a hostile member name cannot forge text in a message.
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

// For a pid given as text the message reads: invalid type for "pid": expected an unsigned integer,
// found string.
std::unexpected<Failure> wrong_type(std::string_view field, std::string_view expected, const Json& value) {
  return failure("invalid type for " + json_quoted(field) + ": expected " + std::string(expected) +
                 ", found " + value.type_name());
}

}  // namespace

std::unexpected<Failure> failure(std::string text) { return std::unexpected(Failure{std::move(text)}); }

Read<Json> parse(std::string_view text) {
  auto read = json::read_strict(text, kMaxDepth, json::OnRepeat::Stop);
  if (!read) {
    switch (read.error().kind) {
      case json::ReadFailure::Kind::TooDeep: return failure("nesting deeper than " + std::to_string(kMaxDepth));
      case json::ReadFailure::Kind::Repeated: return failure("duplicate field " + json_quoted(read.error().key));
      // The text the callers gave std::bad_alloc when it was thrown.
      case json::ReadFailure::Kind::OutOfMemory: return failure("std::bad_alloc");
      // Only a syntax failure leaves the switch, to be reported in the reader's own words.
      case json::ReadFailure::Kind::Syntax: break;
    }
    return failure(std::move(read.error().text));
  }
  return std::move(read->root);
}

// Keeps a pointer to the value, which must therefore outlive the reader and stay unchanged: taken_
// holds one flag per member by position, and an added or removed member would shift them.
ObjectReader::ObjectReader(const Json& value, std::string record)
    : object_(&value), record_(std::move(record)), taken_(value.size(), false) {}

// Tests the type before constructing, since the member loops call key(), which works only on
// objects.
Read<ObjectReader> ObjectReader::open(const Json& value, std::string record) {
  if (!value.is_object()) return failure(record + " must be an object, found " + std::string(value.type_name()));
  return ObjectReader(value, std::move(record));
}

// A member counts as taken once it is looked up, even if its value is then refused or is null. The
// index advances with the iterator so that finish() finds the same flag for the same member.
const Json* ObjectReader::find(std::string_view key) {
  std::size_t index = 0;
  for (auto it = object_->begin(); it != object_->end(); ++it, ++index) {
    if (it.key() == key) {
      taken_[index] = true;
      return &it.value();
    }
  }
  return nullptr;
}

// Tests presence only: a null member is returned like any other, and the typed getters then refuse
// it as a wrong type.
Read<const Json*> ObjectReader::required(std::string_view key) {
  const Json* value = find(key);
  if (value == nullptr) return failure("missing field " + json_quoted(key) + " in " + record_);
  return value;
}

const Json* ObjectReader::optional(std::string_view key) { return find(key); }

// A null member is still marked as taken by find(), so finish() accepts it although the caller
// gets a null pointer.
const Json* ObjectReader::nullable(std::string_view key) {
  const Json* value = find(key);
  return value != nullptr && value->is_null() ? nullptr : value;
}

Read<std::string> ObjectReader::text(std::string_view key) { return as_string(*TRY(required(key)), key); }
Read<bool> ObjectReader::boolean(std::string_view key) { return as_bool(*TRY(required(key)), key); }
Read<std::uint32_t> ObjectReader::u32(std::string_view key) { return as_u32(*TRY(required(key)), key); }
Read<std::uint64_t> ObjectReader::u64(std::string_view key) { return as_u64(*TRY(required(key)), key); }
Read<std::int64_t> ObjectReader::i64(std::string_view key) { return as_i64(*TRY(required(key)), key); }

// Reports the first member that was never looked up. Called before all reads are done, it would
// refuse members that are known.
Read<> ObjectReader::finish() const {
  std::size_t index = 0;
  for (auto it = object_->begin(); it != object_->end(); ++it, ++index) {
    if (!taken_[index]) return failure("unknown field " + json_quoted(it.key()) + " in " + record_);
  }
  return {};
}

Read<std::string> as_string(const Json& value, std::string_view field) {
  if (!value.is_string()) return wrong_type(field, "a string", value);
  return value.get<std::string>();
}

Read<bool> as_bool(const Json& value, std::string_view field) {
  if (!value.is_boolean()) return wrong_type(field, "a boolean", value);
  return value.get<bool>();
}

Read<std::uint64_t> as_u64(const Json& value, std::string_view field) {
  // Non-negative integers are stored unsigned; negative ones, fractions and numbers beyond 64 bits
  // have other storage types and are refused.
  if (!value.is_number_unsigned()) return wrong_type(field, "an unsigned integer", value);
  return value.get<std::uint64_t>();
}

// 4294967295 is the largest value accepted; 4294967296 is refused rather than wrapped to 0.
Read<std::uint32_t> as_u32(const Json& value, std::string_view field) {
  const std::uint64_t wide = TRY(as_u64(value, field));
  if (wide > std::numeric_limits<std::uint32_t>::max())
    return failure("invalid value for " + json_quoted(field) + ": " + std::to_string(wide) + " does not fit in 32 bits");
  return static_cast<std::uint32_t>(wide);
}

// Parsed negative numbers are stored as signed integers and return at once. Non-negative ones are
// stored unsigned and need the upper check: 9223372036854775807 passes, and one more is refused.
Read<std::int64_t> as_i64(const Json& value, std::string_view field) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  const std::uint64_t wide = TRY(as_u64(value, field));
  if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return failure("invalid value for " + json_quoted(field) + ": " + std::to_string(wide) +
                   " does not fit in a signed 64-bit integer");
  return static_cast<std::int64_t>(wide);
}

// The pointer refers to the given value and not to a copy, so it is valid only as long as that
// value is.
Read<const Json*> as_array(const Json& value, std::string_view field) {
  if (!value.is_array()) return wrong_type(field, "an array", value);
  return &value;
}

Read<std::vector<std::string>> as_string_array(const Json& value, std::string_view field) {
  const Json& items = *TRY(as_array(value, field));
  std::vector<std::string> out;
  out.reserve(items.size());
  // One element that is not a string fails the whole array; the message names the field, not the
  // position.
  for (const Json& item : items) out.push_back(TRY(as_string(item, field)));
  return out;
}

std::string describe(const std::exception& error) {
  std::string_view text = error.what();
  // nlohmann prefixes "[json.exception.<kind>.<id>] "; the rest is the useful part.
  if (text.starts_with("[json.exception.")) {
    // "[json.exception.type_error.316] invalid UTF-8 byte" becomes "invalid UTF-8 byte". Without a
    // closing "] " the text is kept whole.
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace halcyra::transaction::strict_json
