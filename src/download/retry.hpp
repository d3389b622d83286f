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

// Streams the body of `url` into a fresh sink per try: `begin` is called before each try and returns
// the sink for that try (it may fail, which ends the retries); a try that fails leaves it to the
// caller to discard what that sink received.
Result<> download_with_retry_to(HttpClient& client, std::string_view url, const RetryPolicy& policy,
                                const std::function<Result<BodySink>()>& begin);

// The whole body in memory.
Result<std::string> download_with_retry(HttpClient& client, std::string_view url,
                                        const RetryPolicy& policy);

}  // namespace halcyra::download
