/*
 * Parses JSON text strictly and reads typed values out of it, reporting bad input as a Failure.
 * parse yields the tree, an ObjectReader wraps one object of it, and the as_ functions convert the
 * values that the lookups return. The reader marks a member as taken when it is looked up, so
 * finish must come after the last lookup; called earlier, it would reject members that are merely
 * still unread.
 */
#include "transaction/journal_strict_json.hpp"

#include <limits>
#include <new>

#include "json/strict_reader.hpp"

namespace halcyra::transaction::strict_json {
namespace {

// The replace handler substitutes invalid UTF-8, where the default one would throw while the
// message is being built.
std::string json_quoted(std::string_view text) {
  // Dumped as a JSON string so that a hostile member name cannot forge text in a message.
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

[[noreturn]] void wrong_type(std::string_view field, std::string_view expected, const Json& value) {
  throw Failure("invalid type for " + json_quoted(field) + ": expected " + std::string(expected) +
                ", found " + value.type_name());
}

}  // namespace

Json parse(std::string_view text) {
  auto read = json::read_strict(text, kMaxDepth, json::OnRepeat::Stop);
  if (!read) {
    switch (read.error().kind) {
      case json::ReadFailure::Kind::TooDeep:
        throw Failure("nesting deeper than " + std::to_string(kMaxDepth));
      case json::ReadFailure::Kind::Repeated:
        throw Failure("duplicate field " + json_quoted(read.error().key));
      case json::ReadFailure::Kind::OutOfMemory:
        // Running out of memory says nothing about the text, so it does not become a Failure.
        throw std::bad_alloc();
      case json::ReadFailure::Kind::Syntax:
        break;
    }
    throw Failure(std::move(read.error().text));
  }
  return std::move(read->root);
}

ObjectReader::ObjectReader(const Json& value, std::string record)
    : object_(value), record_(std::move(record)) {
  if (!value.is_object())
    throw Failure(record_ + " must be an object, found " + std::string(value.type_name()));
  // One flag per member, matched by iteration position: find and finish both walk object_ from the
  // start, so its members must not change while the reader is used.
  taken_.assign(value.size(), false);
}

const Json* ObjectReader::find(std::string_view key) {
  std::size_t index = 0;
  for (auto it = object_.begin(); it != object_.end(); ++it, ++index) {
    if (it.key() == key) {
      taken_[index] = true;
      return &it.value();
    }
  }
  return nullptr;
}

const Json& ObjectReader::required(std::string_view key) {
  const Json* value = find(key);
  if (value == nullptr) throw Failure("missing field " + json_quoted(key) + " in " + record_);
  return *value;
}

const Json* ObjectReader::optional(std::string_view key) { return find(key); }

// A member holding null still counts as taken, so finish accepts it although the caller gets
// nullptr, as for an absent one. optional would return a pointer to the null.
const Json* ObjectReader::nullable(std::string_view key) {
  const Json* value = find(key);
  return value != nullptr && value->is_null() ? nullptr : value;
}

void ObjectReader::finish() const {
  std::size_t index = 0;
  for (auto it = object_.begin(); it != object_.end(); ++it, ++index) {
    if (!taken_[index]) throw Failure("unknown field " + json_quoted(it.key()) + " in " + record_);
  }
}

std::string as_string(const Json& value, std::string_view field) {
  if (!value.is_string()) wrong_type(field, "a string", value);
  return value.get<std::string>();
}

bool as_bool(const Json& value, std::string_view field) {
  if (!value.is_boolean()) wrong_type(field, "a boolean", value);
  return value.get<bool>();
}

std::uint64_t as_u64(const Json& value, std::string_view field) {
  // Non-negative integers are stored unsigned; negative ones, fractions and numbers beyond 64 bits
  // have other storage types and are refused.
  if (!value.is_number_unsigned()) wrong_type(field, "an unsigned integer", value);
  return value.get<std::uint64_t>();
}

std::uint32_t as_u32(const Json& value, std::string_view field) {
  std::uint64_t wide = as_u64(value, field);
  // 4294967295 passes; 4294967296 is refused here, since the cast would turn it into 0.
  if (wide > std::numeric_limits<std::uint32_t>::max())
    throw Failure("invalid value for " + json_quoted(field) + ": " + std::to_string(wide) +
                  " does not fit in 32 bits");
  return static_cast<std::uint32_t>(wide);
}

std::int64_t as_i64(const Json& value, std::string_view field) {
  // is_number_integer also holds for unsigned storage, hence the second test. A parsed -5 returns
  // here; a parsed 5 goes through as_u64 and the range check, where 9223372036854775808 is the
  // first value refused.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  std::uint64_t wide = as_u64(value, field);
  if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw Failure("invalid value for " + json_quoted(field) + ": " + std::to_string(wide) +
                  " does not fit in a signed 64-bit integer");
  return static_cast<std::int64_t>(wide);
}

const Json& as_array(const Json& value, std::string_view field) {
  if (!value.is_array()) wrong_type(field, "an array", value);
  return value;
}

std::vector<std::string> as_string_array(const Json& value, std::string_view field) {
  std::vector<std::string> out;
  // as_array checks the type before the loop; a wrong item is reported under the array's field
  // name, without its index.
  out.reserve(as_array(value, field).size());
  for (const Json& item : value) out.push_back(as_string(item, field));
  return out;
}

std::string describe(const std::exception& error) {
  std::string_view text = error.what();
  // nlohmann prefixes "[json.exception.<kind>.<id>] "; the rest is the useful part.
  if (text.starts_with("[json.exception.")) {
    // Turns "[json.exception.type_error.302] type must be string" into "type must be string";
    // without a closing "] " the text stays whole.
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace halcyra::transaction::strict_json
