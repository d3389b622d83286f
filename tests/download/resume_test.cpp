// A broken transfer continued by the next try, against a real loopback server that drops the
// connection part-way: the rest is asked for with Range and If-Range and appended, and every answer
// that is not the exact continuation (the whole file again, another file, another range, a range past
// the end) starts the file over from byte zero, so what the sink ends with is always one whole
// representation, never two spliced together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/resume.hpp"
#include "download/retry.hpp"
#include "support/http_server.hpp"

namespace halcyra::download {
namespace {

using halcyra::testing::HttpRequest;
using halcyra::testing::HttpResponse;
using halcyra::testing::LoopbackHttpServer;

// The fixture tests script the answers a loopback server gives for /f, run a download through a
// sink that fills a string, then compare the bytes received, the number of sinks begun and the
// Range headers the server recorded. Those three together tell a continuation from a restart:
// continuing keeps the one sink and its bytes, while starting over begins a second sink and
// empties the buffer. Scripted answers are used in the order of the requests, so an answer's place
// in the list decides which request meets it. The last test calls the Content-Range parser
// directly, with no server.
constexpr std::size_t kSize = 1 << 20;
const std::string kEtag = "\"v1\"";
const std::string kDate = "Wed, 21 Oct 2026 07:28:00 GMT";

std::string file_bytes(char seed) {
  std::string s(kSize, '\0');
  // The pattern repeats every 251 bytes, so a block appended at an offset wrong by anything but a
  // multiple of 251 differs from the expected text. Byte 0 is the seed, byte 1 the seed plus 7,
  // and byte 36 the seed plus 1 (252 % 251).
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return s;
}
const std::string kFile = file_bytes('a');
// The seeds differ by 16, so this file differs from kFile at every index and a single byte spliced
// from the other one shows.
const std::string kOther = file_bytes('q');

// The file as a server that keeps it answers: ranges honoured against `validator`.
HttpResponse ranged(const std::string& body, std::string header = "ETag", std::string validator = kEtag) {
  HttpResponse r = HttpResponse::ok(body);
  r.headers.emplace_back(std::move(header), std::move(validator));
  r.ranges = true;
  return r;
}
// The response is taken by value, so the caller's own copy stays uncut and can be scripted again
// as the complete answer.
HttpResponse cut_at(HttpResponse r, std::size_t bytes) {
  r.cut_after = bytes;
  return r;
}
// A hand-made partial answer.
HttpResponse partial(std::string content_range, std::string body, std::string etag = kEtag) {
  HttpResponse r;
  r.status = 206;
  r.body = std::move(body);
  // An empty argument leaves the header out altogether instead of sending it blank; the
  // NoContentRange and NoValidator rows depend on that.
  if (!content_range.empty()) r.headers.emplace_back("Content-Range", std::move(content_range));
  if (!etag.empty()) r.headers.emplace_back("ETag", std::move(etag));
  return r;
}

// A dash stands for a header that was not sent, so a list of ranges can show plain requests too.
std::string range_of(const HttpRequest& r) { return r.headers.contains("range") ? r.headers.at("range") : "-"; }
std::string if_range_of(const HttpRequest& r) { return r.headers.contains("if-range") ? r.headers.at("if-range") : "-"; }

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_http_client();
    ASSERT_TRUE(built) << built.error().message();
    client_.emplace(std::move(*built));
    // Waiting between attempts is replaced by nothing, so the retries run at once.
    policy_.sleep = [](std::chrono::nanoseconds) {};
  }

  // Downloads /f into memory through the resuming path; counts the sinks begun.
  Result<> download() {
    // The factory runs whenever the download needs an empty sink, and clearing the buffer there
    // drops what an abandoned try had delivered. A continued transfer keeps writing to the sink it
    // already has, so begun_ stays at 1.
    return download_with_retry_to(*client_, server_.url("/f"), policy_, [this]() -> Result<BodySink> {
      ++begun_;
      received_.clear();
      return BodySink([this](std::string_view chunk) -> Result<> {
        received_.append(chunk);
        return {};
      });
    });
  }
  // The list covers the requests recorded by the server, not just those of the latest download, so
  // a test that downloads twice must allow for the earlier ones.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(range_of(r));
    return out;
  }

  LoopbackHttpServer server_;
  std::optional<HttpClient> client_;
  RetryPolicy policy_ = RetryPolicy::package_run();
  std::string received_;
  int begun_ = 0;
};

struct Cut {
  const char* name;
  int percent;
  const char* validator_header;
  const char* validator;
};

class ACutTransfer : public ResumeTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(ACutTransfer, IsContinuedFromTheFirstMissingByte) {
  const Cut c = GetParam();
  // Multiplying before dividing keeps the percentage in whole numbers: 10% of 1048576 is 104857,
  // rounded down. Positions count from zero, so that count of bytes received is also the position
  // of the first one missing.
  const std::size_t at = kSize * static_cast<std::size_t>(c.percent) / 100;
  const HttpResponse file = ranged(kFile, c.validator_header, c.validator);
  server_.script("/f", {cut_at(file, at), file});

  auto done = download();
  ASSERT_TRUE(done) << done.error().message();
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of a megabyte each.
  EXPECT_TRUE(received_ == kFile);
  EXPECT_EQ(begun_, 1);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(range_of(requests[0]), "-");
  EXPECT_EQ(range_of(requests[1]), "bytes=" + std::to_string(at) + "-");
  EXPECT_EQ(if_range_of(requests[1]), c.validator);
  // Only the rest travels again: the whole file once, plus two heads.
  EXPECT_LE(server_.bytes_sent(), kSize + 1024);
}

// The last argument turns each row's name into part of the test name, so names must be unique and
// hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Cuts, ACutTransfer,
                         ::testing::Values(Cut{"At10PercentByEtag", 10, "ETag", "\"v1\""},
                                           Cut{"At50PercentByEtag", 50, "ETag", "\"v1\""},
                                           Cut{"At99PercentByEtag", 99, "ETag", "\"v1\""},
                                           Cut{"At50PercentByDate", 50, "Last-Modified",
                                               "Wed, 21 Oct 2026 07:28:00 GMT"}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(ResumeTest, TwoCutsAreContinuedWithinTheThreeAttempts) {
  const HttpResponse file = ranged(kFile);
  // The second cut counts bytes of the rest: 10% + 40% of the file.
  server_.script("/f", {cut_at(file, kSize / 10), cut_at(file, kSize * 4 / 10), file});
  auto done = download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(received_ == kFile);
  // The offsets are 104857 and 104857 + 419430 = 524287. Both divisions round down, so the sum is
  // one less than kSize / 2 and has to be built from the same two terms as the cuts.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "bytes=" + std::to_string(kSize / 10) + "-",
                                                "bytes=" + std::to_string(kSize / 10 + kSize * 4 / 10) + "-"}));
}

TEST_F(ResumeTest, AContinuationCutAgainOnTheLastAttemptIsTheDownloadError) {
  const HttpResponse file = ranged(kFile);
  // Each try gains 1000 bytes, up to 3000 in all, yet progress does not buy another attempt.
  server_.script("/f", {cut_at(file, 1000), cut_at(file, 1000), cut_at(file, 1000)});
  auto done = download();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), errors::ErrorKind::Download);
  EXPECT_TRUE(done.error().message().starts_with("download of " + server_.url("/f") + " failed after 3 attempt(s): "))
      << done.error().message();
}

// Answers to the request for the rest that must never be appended. Each ends in the whole file from
// byte zero (here, the third request), in the same attempt.
struct Splice {
  const char* name;
  HttpResponse answer;
  std::string final_body;  // what a fresh request then gets
};

class ASplicedAnswer : public ResumeTest, public ::testing::WithParamInterface<Splice> {};

TEST_P(ASplicedAnswer, StartsTheFileOverFromByteZero) {
  const Splice& s = GetParam();
  const std::size_t at = kSize / 2;
  server_.script("/f", {cut_at(ranged(kFile), at), s.answer, ranged(s.final_body, "ETag", "\"v2\"")});
  auto done = download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(received_ == s.final_body) << "received " << received_.size() << " bytes";
  // Three requests but two sinks: one for the first transfer and one for the fresh start.
  EXPECT_EQ(begun_, 2);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "bytes=" + std::to_string(at) + "-", "-"}));
}

// Constants in one source file are initialised in the order they are defined, so this must stay
// below kFile.
const std::string kTail = kFile.substr(kSize / 2);
const std::string kWhole = std::to_string(kSize);
const std::string kHalf = std::to_string(kSize / 2);
// Range ends are inclusive, so the last position is one less than the length.
const std::string kLast = std::to_string(kSize - 1);

// The exact continuation would be "bytes 524288-1048575/1048576" with the first answer's ETag and
// a body of 524288 bytes. The rows depart from it in validator, range, body length or status.
// NoValidator carries the right bytes and is refused all the same.
INSTANTIATE_TEST_SUITE_P(
    Attacks, ASplicedAnswer,
    ::testing::Values(
        Splice{"AnotherValidator", partial("bytes " + kHalf + "-" + kLast + "/" + kWhole, kOther.substr(kSize / 2), "\"v2\""),
               kOther},
        Splice{"NoValidator", partial("bytes " + kHalf + "-" + kLast + "/" + kWhole, kTail, ""), kFile},
        Splice{"WrongStart", partial("bytes 0-" + kLast + "/" + kWhole, kFile), kFile},
        Splice{"EarlierStart", partial("bytes 1000-" + kLast + "/" + kWhole, kFile.substr(1000)), kFile},
        Splice{"NoContentRange", partial("", kTail), kFile},
        Splice{"UnreadableContentRange", partial("bytes " + kHalf + "-*/" + kWhole, kTail), kFile},
        Splice{"ALongerFile", partial("bytes " + kHalf + "-" + std::to_string(2 * kSize - 1) + "/" + std::to_string(2 * kSize),
                                      kOther), kOther},
        Splice{"EndPastTheLength", partial("bytes " + kHalf + "-" + kWhole + "/" + kWhole, kTail + "x"), kFile},
        Splice{"StopsBeforeTheEnd", partial("bytes " + kHalf + "-" + std::to_string(kSize - 2) + "/" + kWhole,
                                            kTail.substr(0, kTail.size() - 1)), kFile},
        Splice{"LengthUnlikeItsRange", partial("bytes " + kHalf + "-" + kLast + "/" + kWhole, kTail + "extra"), kFile},
        Splice{"RangeNotSatisfiable", HttpResponse::status_only(416), kFile},
        Splice{"PreconditionFailed", HttpResponse::status_only(412), kFile}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(ResumeTest, AServerThatIgnoresTheRangeGivesTheWholeFileInTheSameRequest) {
  // The If-Range names another validator: the server answers with its new file, whole.
  server_.script("/f", {cut_at(ranged(kFile), kSize / 2), ranged(kOther, "ETag", "\"v2\"")});
  auto done = download();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(received_ == kOther);
  EXPECT_EQ(begun_, 2);
  // Two requests, not three: the whole file that answered the range request is used as it arrives.
  EXPECT_EQ(server_.count("/f"), 2u);

  // A server without ranges at all answers 200 with the same file: taken whole, never appended.
  HttpResponse plain = HttpResponse::ok(kFile);
  plain.headers.emplace_back("ETag", kEtag);
  server_.script("/f", {cut_at(plain, kSize / 2), plain});
  // The counter belongs to the fixture and has to be reset by hand; the buffer is cleared by the
  // sink factory.
  begun_ = 0;
  ASSERT_TRUE(download());
  EXPECT_TRUE(received_ == kFile);
  EXPECT_EQ(begun_, 2);
}

// If-Range needs a strong validator. A weak tag does not promise identical bytes, an unquoted one
// is not a valid entity tag, and X-None is no validator at all, so each leaves nothing to tie a
// range to.
TEST_F(ResumeTest, WithoutAUsableValidatorTheNextTryStartsOverWithoutARange) {
  for (const auto& [header, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-None", "1"}, {"ETag", "W/\"weak\""}, {"ETag", "unquoted"}}) {
    SCOPED_TRACE(header + ": " + value);
    server_.script("/f", {cut_at(ranged(kFile, header, value), kSize / 2), ranged(kFile, header, value)});
    begun_ = 0;
    // The server's record grows over the three rounds, so each round counts from where the last
    // one ended.
    const std::size_t before = server_.requests().size();
    ASSERT_TRUE(download());
    EXPECT_TRUE(received_ == kFile);
    EXPECT_EQ(begun_, 2);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(range_of(requests.back()), "-");
  }
}

TEST_F(ResumeTest, APartialAnswerToARequestForTheWholeFileIsRefused) {
  server_.script("/f", {partial("bytes 0-9/" + kWhole, kFile.substr(0, 10)), ranged(kFile)});
  ASSERT_TRUE(download());
  EXPECT_TRUE(received_ == kFile);
  // The second request carries no range either, so the ten bytes of the refused answer are not
  // taken as a start to continue from.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "-"}));

  server_.serve("/f", partial("bytes 0-9/" + kWhole, kFile.substr(0, 10)));
  // With a single attempt no later try can recover, so the refusal itself becomes the error.
  policy_.attempts = 1;
  auto refused = download();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "download of " + server_.url("/f") +
                                           " failed after 1 attempt(s): HTTP 206 Partial Content answered a request "
                                           "for the whole file");
}

TEST(ContentRange, ReadsOnlyTheExactForm) {
  const auto r = parse_content_range("bytes 10-19/20");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 10u);
  EXPECT_EQ(r->last, 19u);
  EXPECT_EQ(r->complete, 20u);
  // The bad forms include an end before the start, an end equal to the length (position 19 is the
  // last of 20), an unknown range or length, stray signs and spaces, and a number too large for 64
  // bits.
  for (const char* bad : {"bytes 10-19/*", "bytes */20", "bytes 10-9/20", "bytes 10-20/20", "bytes -1-19/20",
                          "bytes 10-19/20 ", "items 10-19/20", "bytes 1+0-19/20", "bytes 10-19/99999999999999999999999",
                          "bytes 10-19", ""}) {
    EXPECT_FALSE(parse_content_range(bad)) << bad;
  }
}

}  // namespace
}  // namespace halcyra::download
