#include "manifest/json_reader.hpp"

#include <new>
#include <unordered_map>
#include <vector>

#include "errors/installer_error.hpp"

namespace halcyra::manifest::json {
namespace {

// Length of the well-formed UTF-8 sequence at `pos`, or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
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

// Builds the value like the library's own DOM builder, but keeps the first position of a repeated
// key (recording it), bounds the nesting, and finds keys in large objects through a hash index so
// that a hostile object of millions of members costs linear time.
class DocumentBuilder {
 public:
  using ObjectVector = Json::object_t::Container;

  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(Json(v)); }
  bool string(Json::string_t& v) { return place(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return place(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& key) {
    Frame& f = frames_.back();
    auto& members = static_cast<ObjectVector&>(f.container->get_ref<Json::object_t&>());
    if (auto found = find(f, members, key)) {
      doc_.duplicates.insert(child_pointer(pointer(), key));
      f.slot = &members[*found].second;
    } else {
      members.emplace_back(key, nullptr);
      if (!f.index.empty() || members.size() > kLinearLimit) index(f, members);
      f.slot = &members.back().second;
    }
    f.last_key = std::move(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with('[')) {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error_ = printable(what);
    return false;
  }

  std::string take_error() { return std::move(error_); }

 private:
  static constexpr std::size_t kLinearLimit = 16;

  struct Frame {
    Json* container = nullptr;
    std::string component;  // this container's key or index in its parent; empty for the root
    Json* slot = nullptr;   // objects: where the value of the last key goes
    std::string last_key;
    std::size_t next_index = 0;  // arrays: index of the next element
    std::unordered_map<std::string, std::size_t> index;  // large objects only
  };

  static std::optional<std::size_t> find(const Frame& f, const ObjectVector& members,
                                         const std::string& key) {
    if (!f.index.empty()) {
      auto it = f.index.find(key);
      return it == f.index.end() ? std::nullopt : std::optional(it->second);
    }
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].first == key) return i;
    return std::nullopt;
  }

  static void index(Frame& f, const ObjectVector& members) {
    if (f.index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
    } else {
      f.index.emplace(members.back().first, members.size() - 1);
    }
  }

  std::string pointer() const {
    std::string out;
    for (std::size_t i = 1; i < frames_.size(); ++i) out = child_pointer(out, frames_[i].component);
    return out;
  }

  // Stores a finished value where the enclosing container expects it; returns where it went.
  Json* put(Json&& value, std::string* component) {
    if (frames_.empty()) {
      doc_.root = std::move(value);
      return &doc_.root;
    }
    Frame& f = frames_.back();
    if (f.container->is_array()) {
      auto& items = f.container->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      if (component) *component = std::to_string(f.next_index);
      ++f.next_index;
      return &items.back();
    }
    *f.slot = std::move(value);
    if (component) *component = f.last_key;
    return f.slot;
  }

  bool place(Json&& value) {
    put(std::move(value), nullptr);
    return true;
  }

  bool open(Json::value_t type) {
    if (frames_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded: nesting deeper than " + std::to_string(kMaxDepth) + " at " +
               describe_path(pointer());
      return false;
    }
    std::string component;
    Json* container = put(Json(type), &component);
    Frame frame;
    frame.container = container;
    frame.component = std::move(component);
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  Document& doc_;
  std::vector<Frame> frames_;
  std::string error_;
};

}  // namespace

Read<Document> read_document(std::string_view text) {
  // The library would skip a byte order mark; the document allows only white space around it.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("parse error at line 1, column 1: a byte order mark is not allowed"));
  try {
    Document doc;
    DocumentBuilder builder(doc);
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true)) {
      std::string error = builder.take_error();
      return std::unexpected(error.empty() ? std::string("unreadable JSON") : std::move(error));
    }
    return doc;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(printable(e.what()));
  }
}

std::string describe_path(std::string_view pointer) {
  return pointer.empty() ? std::string("the top level") : std::string(pointer);
}

std::string child_pointer(std::string_view pointer, std::string_view key) {
  std::string out(pointer);
  out += '/';
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::string invalid_type(const Json& found, std::string_view expected, std::string_view pointer) {
  return "invalid type: " + std::string(found.type_name()) + ", expected " + std::string(expected) +
         " at " + printable(describe_path(pointer));
}

Read<std::string> as_text(const Json& value, std::string_view pointer) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string", pointer));
  return value.get_ref<const Json::string_t&>();
}

Read<ObjectReader> ObjectReader::open(const Json& value, const Duplicates& duplicates, std::string pointer) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "an object", pointer));
  return ObjectReader(value, duplicates, std::move(pointer));
}

Read<const Json*> ObjectReader::member(std::string_view key) const {
  const auto& members = object_->get_ref<const Json::object_t&>();
  for (const auto& [name, value] : members) {
    if (name != key) continue;
    if (duplicates_->contains(pointer_of(key)))
      return std::unexpected("duplicate field `" + std::string(key) + "` at " + printable(describe_path(pointer_)));
    return &value;
  }
  return nullptr;
}

Read<const Json*> ObjectReader::member(std::string_view key, std::string_view alias) const {
  const Json* first = TRY(member(key));
  const Json* second = TRY(member(alias));
  if (first && second)
    return std::unexpected("duplicate field `" + std::string(key) + "` at " + printable(describe_path(pointer_)));
  return first ? first : second;
}

std::string ObjectReader::missing(std::string_view key) const {
  return "missing field `" + std::string(key) + "` at " + printable(describe_path(pointer_));
}

Read<std::optional<std::string>> ObjectReader::optional_text(std::string_view key) const {
  const Json* v = TRY(member(key));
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
  if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean", pointer_of(key)));
  return v->get<bool>();
}

}  // namespace halcyra::manifest::json
