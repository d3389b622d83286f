// A URL's user information ("user:password@") is a secret: every printed or logged form of a URL
// shows "***" in its place. Only the text shown changes; the bytes sent on the wire and stored on
// disk are the URL as given.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::plan {

// The URL with its user information replaced by "***". A URL without a scheme
// ("alice:s3cret@127.0.0.1:8080/p", which libcurl accepts and sends as basic authentication) starts
// with its authority and is redacted the same way.
std::string redact_url(std::string_view url);

// Every "scheme://user:password@" inside a free text (a library's error message) redacted the same
// way.
std::string redact_urls_in(std::string_view text);

}  // namespace halcyra::plan
