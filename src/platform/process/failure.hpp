// Internal to the runner: a failure text built in two copies, the full message and the runner's own
// words without the caller's label or program, so that a label such as "desktop_reap_probe" can
// never change the kind a message is classified as.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::platform::process::detail {

struct Failure {
  std::string text;  // the message as shown
  std::string own;   // the same without the caller's words: what the kind is read from

  Failure& add(std::string_view s) {
    text += s;
    own += s;
    return *this;
  }
  Failure& caller(std::string_view s) {
    text += s;
    return *this;
  }
  Failure& add(const Failure& other) {
    text += other.text;
    own += other.own;
    return *this;
  }
};

// "{label}: {rest}"
inline Failure labelled(std::string_view label, std::string_view rest) {
  Failure f;
  f.caller(label).add(": ").add(rest);
  return f;
}
inline Failure labelled(std::string_view label, const Failure& rest) {
  Failure f;
  f.caller(label).add(": ").add(rest);
  return f;
}
inline Failure plain(std::string_view text) {
  Failure f;
  f.add(text);
  return f;
}

}  // namespace halcyra::platform::process::detail
