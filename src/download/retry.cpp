#include "download/retry.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>

#include "download/resume.hpp"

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

namespace {

// One download across its tries: the sink of the bytes from byte zero, how many it holds, and what
// the answer they came from said of its representation (the validator to continue it with, its
// length). A broken transfer leaves all of it in place for the next try, which asks only for the rest.
class Continuation {
 public:
  Continuation(HttpClient& client, std::string_view url, const std::function<Result<BodySink>()>& begin,
               const LengthCheck& check_length)
      : client_(client), url_(url), begin_(begin), check_length_(check_length) {}

  std::expected<void, FetchFailure> attempt() {
    if (!sink_ || (received_ > 0 && !validator_)) {
      if (auto fresh = restart(); !fresh) return std::unexpected(FetchFailure{{}, std::move(fresh).error()});
    }
    bool refused = false;
    auto first = request(received_ > 0, refused);
    if (!refused) return first;
    // The server would not continue this file: the same try fetches it again from byte zero, which
    // a well-behaved server answers at once, so the refusal costs no back-off and no attempt.
    if (auto fresh = restart(); !fresh) return std::unexpected(FetchFailure{{}, std::move(fresh).error()});
    return request(false, refused);
  }

 private:
  Result<> restart() {
    sink_.reset();  // a writer's temporary goes before its successor is made
    sink_.emplace(TRY(begin_()));
    received_ = 0;
    validator_.reset();
    total_.reset();
    return {};
  }

  // One GET, for the rest of the file when `resume`. `refused` is set when the answer could not be
  // appended to what the sink holds (nothing of it was kept).
  std::expected<void, FetchFailure> request(bool resume, bool& refused) {
    std::optional<RangeRequest> range;
    if (resume) range = RangeRequest{received_, *validator_};
    ResponseHead head;
    bool started = false;
    std::optional<std::string> fault;
    std::optional<std::uint64_t> end;  // where a continuation stops
    // Decides, before the final answer's first byte is kept, what the answer is: the asked-for rest
    // of this file, or a whole file that replaces whatever the sink holds.
    const auto open = [&]() -> Result<> {
      started = true;
      if (head.status == 206) {
        fault = continuation_fault(head, *range, total_);
        if (fault) return std::unexpected(InstallerError::transaction_invariant(*fault));
        total_ = parse_content_range(*head.content_range)->complete;
        end = total_;
        if (check_length_) TRY(check_length_(*total_ - received_));
        return {};
      }
      if (received_ > 0) TRY(restart());
      validator_ = if_range_validator(head);
      if (head.content_length) total_ = parse_content_length(*head.content_length);
      if (total_ && check_length_) TRY(check_length_(*total_));
      return {};
    };
    const BodySink body = [&](std::string_view chunk) -> Result<> {
      if (!started) TRY(open());
      if (end && chunk.size() > *end - received_) {
        fault = "the partial answer runs past the end of its range";
        return std::unexpected(InstallerError::transaction_invariant(*fault));
      }
      TRY((*sink_)(chunk));
      received_ += chunk.size();
      return {};
    };
    auto got = client_.get(url_, body, range ? &*range : nullptr, &head);
    // A range past the end of the file, or a precondition the server would not apply, is a refusal
    // to continue like a partial answer that does not fit.
    if (!got && !fault && range && (head.status == 416 || head.status == 412)) fault = got.error().text;
    if (got && !started) {
      if (auto opened = open(); !opened && !fault) return std::unexpected(FetchFailure{{}, std::move(opened).error()});
    }
    if (fault) {
      refused = true;
      return std::unexpected(FetchFailure{std::move(*fault), std::nullopt});
    }
    if (!got) return got;
    if (end && received_ != *end) {
      return std::unexpected(FetchFailure{"the transfer ended after " + std::to_string(received_) + " of " +
                                              std::to_string(*end) + " bytes",
                                          std::nullopt});
    }
    return {};
  }

  HttpClient& client_;
  std::string_view url_;
  const std::function<Result<BodySink>()>& begin_;
  const LengthCheck& check_length_;
  std::optional<BodySink> sink_;
  std::uint64_t received_ = 0;
  std::optional<std::string> validator_;
  std::optional<std::uint64_t> total_;
};

}  // namespace

Result<> download_with_retry_to(HttpClient& client, std::string_view url, const RetryPolicy& policy,
                                const std::function<Result<BodySink>()>& begin, const LengthCheck& check_length) {
  Continuation download(client, url, begin, check_length);
  return with_retry(url, policy, [&] { return download.attempt(); });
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
