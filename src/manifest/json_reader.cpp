/*
 * Parses manifest text into a document and reads typed members out of its objects, with errors
 * that name the place. Repeated members don't stop the parse: their pointers are recorded, and
 * member() refuses one only when it is asked for, so a repeated member that is not asked for
 * passes. ObjectReader's typed methods all go through member(). An ObjectReader refers to the
 * value and the duplicates rather than owning them, so both must outlive it.
 */
#include "manifest/json_reader.hpp"

#include "errors/installer_error.hpp"
#include "json/strict_reader.hpp"

namespace halcyra::manifest::json {
namespace {

// Length of the well-formed UTF-8 sequence at `pos`, or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  std::size_t n = 0;
  // Bounds for the second byte only; some lead bytes narrow them below, and later bytes use the
  // full 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 80 80 would be an overlong form, and ED A0 80 would encode the surrogate U+D800.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would pass
    // U+10FFFF, the last code point.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the bytes after the lead are read; a sequence cut off by the end of the text
  // counts as malformed.
  if (pos + n > s.size()) return 0;
  if (b(pos + 1) < lo || b(pos + 1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(pos + i) < 0x80 || b(pos + i) > 0xBF) return 0;
  return n;
}

// The reader's texts may quote input bytes; keep them printable and valid UTF-8.
std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    const auto c = static_cast<unsigned char>(s[i]);
    // One byte is escaped at a time, so reading resumes at the next one: E2 82 41 becomes
    // \xe2\x82A. A backslash already in the text is not escaped, so the result can't be turned
    // back.
    if (n == 0 || c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

Read<Document> read_document(std::string_view text) {
  // The library would skip a byte order mark; the document allows only white space around it.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(ReadError{"parse error at line 1, column 1: a byte order mark is not allowed"});
  auto read = ::halcyra::json::read_strict(text, kMaxDepth, ::halcyra::json::OnRepeat::Record);
  if (!read) {
    using Kind = ::halcyra::json::ReadFailure::Kind;
    if (read.error().kind == Kind::TooDeep)
      return std::unexpected(ReadError{"recursion limit exceeded: nesting deeper than " + std::to_string(kMaxDepth) +
                                       " at " + describe_path(read.error().pointer)});
    return std::unexpected(ReadError{printable(read.error().text)});
  }
  return Document{std::move(read->root), std::move(read->repeated)};
}

std::string describe_path(std::string_view pointer) {
  return pointer.empty() ? std::string("the top level") : std::string(pointer);
}

// Pointers built here must be spelled like those the strict reader records, or the lookup in
// member() would miss repeats; hence the shared function.
std::string child_pointer(std::string_view pointer, std::string_view key) {
  return ::halcyra::json::child_pointer(pointer, key);
}

ReadError invalid_type(const Json& found, std::string_view expected, std::string_view pointer) {
  return {"invalid type: " + std::string(found.type_name()) + ", expected " + std::string(expected) + " at " +
          printable(describe_path(pointer))};
}

Read<std::string> as_text(const Json& value, std::string_view pointer) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string", pointer));
  return value.get_ref<const Json::string_t&>();
}

// member() relies on this check, since get_ref throws on a value that is not an object.
Read<ObjectReader> ObjectReader::open(const Json& value, const Duplicates& duplicates, std::string pointer) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "an object", pointer));
  return ObjectReader(value, duplicates, std::move(pointer));
}

Read<const Json*> ObjectReader::member(std::string_view key) const {
  const auto& members = object_->get_ref<const Json::object_t&>();
  for (const auto& [name, value] : members) {
    if (name != key) continue;
    if (duplicates_->contains(pointer_of(key)))
      return std::unexpected(ReadError{"duplicate field `" + std::string(key) + "` at " + printable(describe_path(pointer_))});
    return &value;
  }
  return nullptr;
}

// Both names present is an error even when the values agree, and it is reported under the main
// name. A null value counts as present.
Read<const Json*> ObjectReader::member(std::string_view key, std::string_view alias) const {
  const Json* first = TRY(member(key));
  const Json* second = TRY(member(alias));
  if (first && second)
    return std::unexpected(ReadError{"duplicate field `" + std::string(key) + "` at " + printable(describe_path(pointer_))});
  return first ? first : second;
}

ReadError ObjectReader::missing(std::string_view key) const {
  return {"missing field `" + std::string(key) + "` at " + printable(describe_path(pointer_))};
}

Read<std::optional<std::string>> ObjectReader::optional_text(std::string_view key) const {
  const Json* v = TRY(member(key));
  // An explicit null reads as absent here, whereas required_text and text_or refuse it as a wrong
  // type.
  if (!v || v->is_null()) return std::nullopt;
  return TRY(as_text(*v, pointer_of(key)));
}

Read<std::string> ObjectReader::required_text(std::string_view key) const {
  const Json* v = TRY(member(key));
  if (!v) return std::unexpected(missing(key));
  return as_text(*v, pointer_of(key));
}

Read<std::string> ObjectReader::text_or(std::string_view key, std::string_view fallback) const {
  const Json* v = TRY(member(key));
  if (!v) return std::string(fallback);
  return as_text(*v, pointer_of(key));
}

Read<bool> ObjectReader::required_bool(std::string_view key) const {
  const Json* v = TRY(member(key));
  if (!v) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean", pointer_of(key)));
  return v->get<bool>();
}

Read<bool> ObjectReader::bool_or(std::string_view key, bool fallback) const {
  const Json* v = TRY(member(key));
  if (!v) return fallback;
  // Nothing is converted: 0, null or the text "true" is an error and does not give the fallback.
  if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean", pointer_of(key)));
  return v->get<bool>();
}

}  // namespace halcyra::manifest::json
