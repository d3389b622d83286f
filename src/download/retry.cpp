#include "download/retry.hpp"

#include <algorithm>
#include <limits>
#include <thread>

namespace halcyra::download {
namespace {

// i × delay, saturating instead of overflowing for absurd policies.
std::chrono::nanoseconds backoff(std::uint32_t i, std::chrono::nanoseconds delay) {
  using Rep = std::chrono::nanoseconds::rep;
  const Rep unit = delay.count();
  if (unit > 0 && static_cast<Rep>(i) > std::numeric_limits<Rep>::max() / unit) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(unit * static_cast<Rep>(i));
}

}  // namespace

Result<> with_retry(std::string_view url, const RetryPolicy& policy, const Attempt& attempt) {
  const std::uint32_t attempts = std::max<std::uint32_t>(1, policy.attempts);
  std::string last;
  for (std::uint32_t i = 0; i < attempts; ++i) {
    if (i > 0 && policy.delay > std::chrono::nanoseconds::zero()) {
      const auto pause = backoff(i, policy.delay);
      if (policy.sleep) {
        policy.sleep(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
    auto done = attempt();
    if (done) return {};
    if (done.error().fatal) return std::unexpected(std::move(*done.error().fatal));
    last = std::move(done.error().text);
  }
  return std::unexpected(InstallerError::download(redact_url(url), std::move(last), attempts));
}

Result<> download_with_retry_to(HttpClient& client, std::string_view url, const RetryPolicy& policy,
                                const std::function<Result<BodySink>()>& begin) {
  return with_retry(url, policy, [&]() -> std::expected<void, FetchFailure> {
    auto sink = begin();
    if (!sink) return std::unexpected(FetchFailure{{}, std::move(sink).error()});
    return client.get(url, *sink);
  });
}

Result<std::string> download_with_retry(HttpClient& client, std::string_view url,
                                        const RetryPolicy& policy) {
  std::string body;
  TRY(download_with_retry_to(client, url, policy, [&body]() -> Result<BodySink> {
    body.clear();
    return BodySink([&body](std::string_view chunk) -> Result<> {
      body.append(chunk);
      return {};
    });
  }));
  return body;
}

}  // namespace halcyra::download
