/*
 * Builds an ordered JSON value by driving the library's SAX parser with a handler that assembles
 * the tree itself. Events arrive in document order: a stack of frames holds the open containers,
 * key() picks the slot for the coming value, and put() stores each value in the innermost
 * container. A handler that returns false ends the parse and leaves a failure behind, which
 * read_strict() hands to the caller. Exceptions derived from std::exception that are thrown during
 * the parse become failures too.
 */
#include "json/strict_reader.hpp"

#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halcyra::json {
namespace {

// Builds the value like the library's own DOM builder, but keeps the first position of a repeated
// key (recording it, or stopping there), bounds the nesting, and finds keys in large objects
// through a hash index so that a hostile object of millions of members costs linear time.
class DocumentBuilder {
 public:
  using ObjectVector = Json::object_t::Container;

  DocumentBuilder(StrictDocument& doc, std::size_t max_depth, OnRepeat on_repeat)
      : doc_(doc), max_depth_(max_depth), on_repeat_(on_repeat) {}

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

  // Runs before the member's value is parsed, so it must leave f.slot pointing at the place where
  // put() will store that value.
  bool key(Json::string_t& key) {
    Frame& f = frames_.back();
    // The library's ordered object derives from a vector. Working on that base lets a member be
    // appended without the linear key search that the map's own insertion makes.
    auto& members = static_cast<ObjectVector&>(f.container->get_ref<Json::object_t&>());
    if (auto found = find(f, members, key)) {
      std::string at = child_pointer(pointer(), key);
      if (on_repeat_ == OnRepeat::Stop) {
        fail(ReadFailure::Kind::Repeated, {}, std::move(at), std::move(key));
        return false;
      }
      doc_.repeated.insert(std::move(at));
      // A repeat reuses the existing slot, so {"a":1,"b":2,"a":3} ends as a=3, b=2, with "/a"
      // recorded.
      f.slot = &members[*found].second;
    } else {
      // The null holds the place until the value arrives. Appending may move the earlier members,
      // which is harmless because f.slot is set again right after.
      members.emplace_back(key, nullptr);
      if (!f.index.empty() || members.size() > kLinearLimit) index(f, members);
      f.slot = &members.back().second;
    }
    // Moved last, since the lookup and the append above still read the key.
    f.last_key = std::move(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Set the library's "[json.exception.parse_error.101] " tag apart.
    std::string_view tag;
    if (what.starts_with('[')) {
      if (auto close = what.find("] "); close != std::string_view::npos) {
        tag = what.substr(0, close + 2);
        what.remove_prefix(close + 2);
      }
    }
    fail(ReadFailure::Kind::Syntax, std::string(what), {}, {});
    // Set after fail(), which replaces the whole failure and would clear the tag.
    failure_->library_tag = tag;
    return false;
  }

  std::optional<ReadFailure> take_failure() { return std::move(failure_); }

 private:
  // Objects of up to 16 members are scanned. The 17th builds the hash index, which is then used
  // until the object closes.
  static constexpr std::size_t kLinearLimit = 16;

  // State of one open container. The pointers lead into the tree under construction and stay valid
  // because a parent gets no new element while its child is open.
  struct Frame {
    Json* container = nullptr;
    std::string component;  // this container's key or index in its parent; empty for the root
    Json* slot = nullptr;   // objects: where the value of the last key goes
    std::string last_key;
    std::size_t next_index = 0;  // arrays: index of the next element
    std::unordered_map<std::string, std::size_t> index;  // large objects only
  };

  void fail(ReadFailure::Kind kind, std::string text, std::string at, std::string key) {
    failure_ = ReadFailure{kind, std::move(text), {}, std::move(at), std::move(key)};
  }

  // Gives the member's position in the vector. A non-empty index is taken as complete, so every
  // append after its creation must also go through index().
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
      // The first call enters all members, the one just appended included; later calls add the
      // newest alone. Positions are stored rather than addresses, because the vector may
      // reallocate.
      for (std::size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
    } else {
      f.index.emplace(members.back().first, members.size() - 1);
    }
  }

  std::string pointer() const {
    std::string out;
    // Starts at 1 because the root has no name of its own. Frames for the root, "a" and "0" give
    // "/a/0"; the root alone gives an empty pointer.
    for (std::size_t i = 1; i < frames_.size(); ++i) out = child_pointer(out, frames_[i].component);
    return out;
  }

  // Stores a finished value where the enclosing container expects it; returns where it went.
  Json* put(Json&& value, std::string* component) {
    // With no container open, the value is the document itself, be it a scalar or the outermost
    // container.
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
    // Tested before anything is stored. With a bound of 2, "[[[" fails at the third bracket with
    // pointer "/0"; a bound of 0 still admits a lone scalar.
    if (frames_.size() >= max_depth_) {
      fail(ReadFailure::Kind::TooDeep, {}, pointer(), {});
      return false;
    }
    std::string component;
    // The empty container goes into its parent first and is filled in place, so close() has
    // nothing to copy and merely drops the frame.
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

  StrictDocument& doc_;
  std::size_t max_depth_;
  OnRepeat on_repeat_;
  std::vector<Frame> frames_;
  std::optional<ReadFailure> failure_;
};

}  // namespace

std::expected<StrictDocument, ReadFailure> read_strict(std::string_view text, std::size_t max_depth,
                                                       OnRepeat on_repeat) {
  try {
    StrictDocument doc;
    DocumentBuilder builder(doc, max_depth, on_repeat);
    // The final argument makes the parser reject text left over after the value.
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true)) {
      if (auto failure = builder.take_failure()) return std::unexpected(std::move(*failure));
      return std::unexpected(ReadFailure{ReadFailure::Kind::Syntax, "unreadable JSON", {}, {}, {}});
    }
    return doc;
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, so that lack of memory is not reported as a
    // syntax failure.
    return std::unexpected(ReadFailure{ReadFailure::Kind::OutOfMemory, "out of memory", {}, {}, {}});
  } catch (const std::exception& e) {
    return std::unexpected(ReadFailure{ReadFailure::Kind::Syntax, e.what(), {}, {}, {}});
  }
}

// Escapes in a single pass, so an inserted "~" is not escaped again: "/x" with key "a/b~c" gives
// "/x/a~1b~0c". An empty key still adds its slash.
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

}  // namespace halcyra::json
