// Retrying a fetch: up to max(1, attempts) tries, sleeping i × delay before try i + 1 (linear
// back-off), and a `Download` error carrying the last failure's text once every try has failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "download/http_client.hpp"
#include "errors/installer_error.hpp"

namespace halcyra::download {

using Sleeper = std::function<void(std::chrono::nanoseconds)>;

struct RetryPolicy {
  std::uint32_t attempts = 3;
  std::chrono::nanoseconds delay{std::chrono::milliseconds(500)};
  // Where the back-off sleeps; the calling thread by default. Tests record instead of waiting.
  Sleeper sleep;

  // The policy of a package run: 3 attempts, 0.5 s delay unit.
  static RetryPolicy package_run() { return RetryPolicy{}; }
};

// One try. Its failure text is kept only if it turns out to be the last one; a failure carrying a
// fatal error ends the retries at once with that error.
using Attempt = std::function<std::expected<void, FetchFailure>()>;

// Runs `attempt` under `policy`; `url` names the download in the error (user information redacted).
Result<> with_retry(std::string_view url, const RetryPolicy& policy, const Attempt& attempt);

// Streams the body of `url` into a sink that lasts across tries. `begin` makes the sink for the bytes
// from byte zero: before the first try, and again whenever the download has to start over (the
// previous sink is dropped first, and what it received is the caller's to discard); it may fail,
// which ends the retries. A try after a broken transfer asks only for the rest (Range, with If-Range
// on the validator of the answer the bytes came from) and appends it; an answer that is anything but
// that exact continuation (a whole file, another validator, another range or length, a range past the
// end) makes the download start over from byte zero in the same try. Without a validator a broken
// transfer starts over on the next try.
//
// `check_length`, when given, is shown the number of bytes an answer announces it will still deliver
// (its Content-Length, or what its Content-Range leaves) before the first of them is kept; an error
// from it ends the download with that error, no try after it.
using LengthCheck = std::function<Result<>(std::uint64_t bytes)>;
Result<> download_with_retry_to(HttpClient& client, std::string_view url, const RetryPolicy& policy,
                                const std::function<Result<BodySink>()>& begin,
                                const LengthCheck& check_length = {});

// The whole body in memory.
Result<std::string> download_with_retry(HttpClient& client, std::string_view url,
                                        const RetryPolicy& policy);

}  // namespace halcyra::download
