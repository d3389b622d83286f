// The strict core under every JSON record reader: one pass over the text into an order-preserving
// value. The plain library reader keeps the last of two members with the same name and says nothing,
// so a record could show one value to a reviewer and another to the program; this reader notes every
// repeated member (or stops at the first), bounds the nesting before it costs memory, and refuses
// anything but white space after the value. Messages, the depth bound and what to do with a repeat
// stay with each record's reader.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>

namespace halcyra::json {

using Json = nlohmann::ordered_json;

// JSON pointers of the members whose key occurred more than once in their object.
using Pointers = std::set<std::string, std::less<>>;

enum class OnRepeat {
  Record,  // keep going: the value kept is the last one, at the position of the first
  Stop,    // fail at the first repeated key
};

struct StrictDocument {
  Json root;
  Pointers repeated;
};

struct ReadFailure {
  enum class Kind { Syntax, TooDeep, Repeated, OutOfMemory };
  Kind kind = Kind::Syntax;
  // Syntax: the library's description without its "[json.exception...] " tag (may quote input bytes).
  std::string text;
  // Syntax: that tag with its trailing space, for a reader whose documented texts keep it.
  std::string library_tag;
  // TooDeep: pointer of the innermost open container; Repeated: pointer of the repeated member.
  std::string pointer;
  std::string key;  // Repeated: the member's name
};

// At most `max_depth` containers may be open at once.
std::expected<StrictDocument, ReadFailure> read_strict(std::string_view text, std::size_t max_depth,
                                                       OnRepeat on_repeat);

// "{pointer}/{key}" with "~" and "/" escaped as in a JSON pointer.
std::string child_pointer(std::string_view pointer, std::string_view key);

}  // namespace halcyra::json
