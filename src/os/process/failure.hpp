// Internal to the runner: a failure text and its kind, built together where the failure arises, so
// that no wording (a caller's label, a program path, an operating system's error text) can change
// the kind a failure is reported as.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "os/process/bounded_command.hpp"

namespace halcyra::os::process::detail {

using Kind = BoundedCommandErrorKind;

struct Failure {
  std::string text;  // the message as shown
  Kind kind = Kind::Io;

  Failure& add(std::string_view s) {
    text += s;
    return *this;
  }
  // Joining two failures keeps the weightier kind: the kinds are declared weightiest first, so a
  // cleanup that failed outweighs the failure that started it.
  Failure& add(const Failure& other) {
    text += other.text;
    kind = std::min(kind, other.kind);
    return *this;
  }
};

inline Failure plain(std::string_view text, Kind kind) { return Failure{std::string(text), kind}; }

// "{label}: {rest}"
inline Failure labelled(std::string_view label, std::string_view rest, Kind kind) {
  Failure f{std::string(label), kind};
  f.add(": ").add(rest);
  return f;
}
inline Failure labelled(std::string_view label, const Failure& rest) {
  Failure f{std::string(label), rest.kind};
  f.add(": ").add(rest);
  return f;
}

}  // namespace halcyra::os::process::detail
