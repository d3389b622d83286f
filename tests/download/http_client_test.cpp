// The download client against a real loopback server: status handling, retry and back-off, redirects,
// transport failures, and the settings every request carries.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "download/http_client.hpp"
#include "download/retry.hpp"
#include "support/http_server.hpp"

namespace halcyra::download {
namespace {

using halcyra::testing::HttpResponse;
using halcyra::testing::LoopbackHttpServer;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_http_client();
    ASSERT_TRUE(built) << built.error().message();
    client_.emplace(std::move(*built));
  }

  // The run's policy with the sleeps recorded instead of waited.
  RetryPolicy recording_policy(std::uint32_t attempts = 3) {
    RetryPolicy policy = RetryPolicy::package_run();
    policy.attempts = attempts;
    policy.sleep = [this](nanoseconds d) {
      sleeps_.push_back(d);
      events_.push_back("sleep " + std::to_string(d.count()));
    };
    return policy;
  }

  LoopbackHttpServer server_;
  std::optional<HttpClient> client_;
  std::vector<nanoseconds> sleeps_;
  std::vector<std::string> events_;
  std::string received_;
};

TEST_F(HttpClientTest, RetriesAfterTwoUnavailableAndReturnsTheBody) {
  server_.script("/agentd", {HttpResponse::status_only(503), HttpResponse::status_only(503),
                             HttpResponse::ok("agentd bytes")});
  RetryPolicy policy = recording_policy();
  // Interleave the requests with the sleeps to check their order, not just their count.
  policy.sleep = [&](nanoseconds d) {
    events_.push_back("sleep " + std::to_string(d.count()) + " after " + std::to_string(server_.count("/agentd")));
  };
  auto body = download_with_retry_to(*client_, server_.url("/agentd"), policy, [&]() -> Result<BodySink> {
    events_.push_back("begin");
    return BodySink([this](std::string_view chunk) -> Result<> {
      received_ += chunk;
      return {};
    });
  });
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(received_, "agentd bytes");
  // Error answers never reached the sink, so the one sink begun serves every try.
  EXPECT_EQ(events_, (std::vector<std::string>{"begin", "sleep 500000000 after 1", "sleep 1000000000 after 2"}));
  EXPECT_EQ(server_.count("/agentd"), 3u);
}

TEST_F(HttpClientTest, ThreeUnavailableAnswersExhaustTheAttempts) {
  server_.serve("/agentd", HttpResponse::status_only(503));
  auto body = download_with_retry(*client_, server_.url("/agentd"), recording_policy());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), errors::ErrorKind::Download);
  EXPECT_EQ(body.error().message(), "download of " + server_.url("/agentd") +
                                        " failed after 3 attempt(s): HTTP 503 Service Unavailable");
  EXPECT_EQ(server_.count("/agentd"), 3u);
  EXPECT_EQ(sleeps_, (std::vector<nanoseconds>{milliseconds(500), milliseconds(1000)}));
}

TEST_F(HttpClientTest, AttemptsBelowOneCountAsOneAndZeroDelayNeverSleeps) {
  server_.serve("/missing", HttpResponse::status_only(404));
  auto body = download_with_retry(*client_, server_.url("/missing"), recording_policy(0));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "download of " + server_.url("/missing") +
                                        " failed after 1 attempt(s): HTTP 404 Not Found");
  EXPECT_EQ(server_.count("/missing"), 1u);

  RetryPolicy no_delay = recording_policy(4);
  no_delay.delay = nanoseconds::zero();
  EXPECT_FALSE(download_with_retry(*client_, server_.url("/missing"), no_delay));
  EXPECT_EQ(server_.count("/missing"), 5u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(HttpClientTest, EveryRequestCarriesTheUserAgentOverHttp11) {
  server_.serve("/a", HttpResponse::ok("x"));
  ASSERT_TRUE(fetch(*client_, server_.url("/a")));
  ASSERT_TRUE(fetch(*client_, server_.url("/a?x=1")));
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers.at("user-agent"), "halcyra-bootstrap/0.1.57");
  }
}

// A chain of `hops` redirects ending in the body.
HttpResponse hop(const halcyra::testing::HttpRequest& request) {
  const int left = std::stoi(request.path.substr(std::string("/hop/").size()));
  if (left == 0) return HttpResponse::ok("arrived");
  return HttpResponse::redirect("/hop/" + std::to_string(left - 1));
}

TEST_F(HttpClientTest, FollowsTenRedirectsButNotEleven) {
  server_.route_prefix("/hop/", hop);
  auto ten = fetch(*client_, server_.url("/hop/10"));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(*ten, "arrived");

  auto eleven = fetch(*client_, server_.url("/hop/11"));
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().message().find("redirect"), std::string::npos) << eleven.error().message();
}

TEST_F(HttpClientTest, TransportFailuresAreRetriedAndReported) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/a";
  auto body = download_with_retry(*client_, refused, recording_policy(2));
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().message().starts_with("download of " + refused + " failed after 2 attempt(s): "))
      << body.error().message();
  EXPECT_EQ(sleeps_.size(), 1u);

  HttpResponse cut = HttpResponse::ok(std::string(100000, 'z'));
  cut.cut_after = 1000;
  server_.serve("/cut", cut);
  auto partial = fetch(*client_, server_.url("/cut"));
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().message().find("transfer closed"), std::string::npos) << partial.error().message();
}

TEST_F(HttpClientTest, ASinkFailureEndsTheRetriesWithItsOwnError) {
  server_.serve("/a", HttpResponse::ok("bytes"));
  int begun = 0;
  auto result = download_with_retry_to(*client_, server_.url("/a"), recording_policy(), [&]() -> Result<BodySink> {
    ++begun;
    return BodySink([](std::string_view) -> Result<> {
      return std::unexpected(InstallerError::io("/staging/x", ENOSPC));
    });
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), errors::ErrorKind::Io);
  EXPECT_EQ(begun, 1);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(HttpClientTest, ErrorBodiesNeverReachTheSink) {
  HttpResponse page = HttpResponse::status_only(500);
  page.body = std::string(10000, 'e');
  server_.serve("/err", page);
  std::string seen;
  auto got = client_->get(server_.url("/err"), [&](std::string_view c) -> Result<> {
    seen += c;
    return {};
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "HTTP 500 Internal Server Error");
  EXPECT_TRUE(seen.empty());
}

TEST_F(HttpClientTest, UserInformationIsRedactedFromTheError) {
  server_.serve("/private", HttpResponse::status_only(404));
  const std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/private";
  auto body = download_with_retry(*client_, url, recording_policy(1));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "download of http://***@127.0.0.1:" + std::to_string(server_.port()) +
                                        "/private failed after 1 attempt(s): HTTP 404 Not Found");
  // The credentials still went to the server, as basic authentication.
  EXPECT_EQ(server_.requests().back().headers.at("authorization"), "Basic YWxpY2U6czNjcmV0");
}

// A planning run never downloads, so it must not pay for the network stack: the program does not
// link libcurl, and the library is mapped only when a client is built. The probe runs in a fresh
// process of its own, where nothing has built a client yet.
TEST(HttpClientLoading, DISABLED_FreshProcessProbe) {
  EXPECT_EQ(::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD), nullptr) << "libcurl mapped at start-up";
  ASSERT_TRUE(build_http_client().has_value());
  EXPECT_NE(::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(HttpClientLoading, LibcurlIsLoadedOnlyWhenAClientIsBuilt) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/proc/self/exe", "test_download", "--gtest_also_run_disabled_tests",
            "--gtest_filter=HttpClientLoading.DISABLED_FreshProcessProbe", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The dynamic loader took its variables at start-up; a library loaded now would obey them.
TEST(HttpClientLoading, DISABLED_LoaderVariableProbe) {
  EXPECT_EQ(build_http_client().error().message(),
            "download of the HTTP client failed after 0 attempt(s): cannot load libcurl: LD_LIBRARY_PATH is set and "
            "would steer the dynamic loader");
  EXPECT_EQ(::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(HttpClientLoading, ALoaderVariableRefusesTheLoad) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char env[] = "LD_LIBRARY_PATH=/nonexistent";
    char* envp[] = {env, nullptr};
    char* argv[] = {const_cast<char*>("test_download"), const_cast<char*>("--gtest_also_run_disabled_tests"),
                    const_cast<char*>("--gtest_filter=HttpClientLoading.DISABLED_LoaderVariableProbe"), nullptr};
    ::execve("/proc/self/exe", argv, envp);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(HttpStatusText, StandardReasonPhrases) {
  EXPECT_EQ(http_status_text(503), "HTTP 503 Service Unavailable");
  EXPECT_EQ(http_status_text(404), "HTTP 404 Not Found");
  EXPECT_EQ(http_status_text(418), "HTTP 418 I'm a teapot");
  EXPECT_EQ(http_status_text(599), "HTTP 599");
}

TEST(RedactUrl, OnlyTheUserInformationGoes) {
  EXPECT_EQ(redact_url("https://u:p@h.example/a@b?c=d@e"), "https://***@h.example/a@b?c=d@e");
  EXPECT_EQ(redact_url("https://h.example/x"), "https://h.example/x");
  EXPECT_EQ(redact_urls_in("see https://a:b@x/ and http://c@y"), "see https://***@x/ and http://***@y");
}

}  // namespace
}  // namespace halcyra::download
