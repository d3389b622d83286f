// The system's proxy settings followed by the client when the environment names none: fetches go
// through a real loopback proxy, exceptions go direct, a variable in the environment wins, and
// settings that cannot be followed fail every fetch by name before anything is sent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <optional>
#include <string>

#include "download/http_client.hpp"
#include "download/retry.hpp"
#include "support/http_proxy.hpp"
#include "support/http_server.hpp"

namespace halcyra::download {
namespace {

using halcyra::testing::HttpResponse;
using halcyra::testing::LoopbackHttpServer;
using halcyra::testing::LoopbackProxy;

// Clears every proxy variable for the test (and puts them back after it).
class NoProxyEnvironment {
 public:
  NoProxyEnvironment() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      // The value is copied into a string before the variable is unset, since the pointer from
      // getenv may not outlive that. A variable that was not set stays nullopt, which keeps it
      // apart from one set to nothing.
      if (const char* v = ::getenv(kNames[i])) saved_[i] = v;
      ::unsetenv(kNames[i]);
    }
  }
  // Names that were unset at the start are unset again, because a test may have set one itself, as
  // the http_proxy test does.
  ~NoProxyEnvironment() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kNames[i]);
    }
  }

 private:
  static constexpr std::array<const char*, 8> kNames = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  // Entries pair with kNames by index, so both arrays must keep the same length.
  std::array<std::optional<std::string>, 8> saved_;
};

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.serve("/a", HttpResponse::ok("origin bytes")); }

  // The settings are copied into the callback, but asked_ is reached through the fixture, so the
  // client must not be used after the fixture is gone. The build is checked with EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  HttpClient client(SystemProxy settings) {
    auto built = build_http_client({}, [this, settings]() -> std::expected<SystemProxy, std::string> {
      ++asked_;
      return settings;
    });
    EXPECT_TRUE(built) << built.error().message();
    return std::move(*built);
  }

  // Declared first, so the variables are cleared before the server and proxy are constructed and
  // restored after both are destroyed.
  NoProxyEnvironment clean_;
  LoopbackHttpServer server_;
  LoopbackProxy proxy_;
  int asked_ = 0;
};

TEST_F(SystemProxyTest, FetchesGoThroughTheProxyOfTheirScheme) {
  HttpClient c = client({.https = std::nullopt, .http = proxy_.endpoint(), .exceptions = {".local", "169.254/16"}});
  EXPECT_EQ(fetch(c, server_.url("/a")).value_or("<failed>"), "origin bytes");
  EXPECT_EQ(fetch(c, server_.url("/a")).value_or("<failed>"), "origin bytes");
  EXPECT_EQ(proxy_.requests(), (std::vector<std::string>{"GET " + server_.url("/a"), "GET " + server_.url("/a")}));
  EXPECT_EQ(asked_, 1) << "the settings are read once per client";

  // Only an https proxy: plain http goes direct.
  HttpClient https_only = client({.https = proxy_.endpoint(), .http = std::nullopt, .exceptions = {}});
  EXPECT_EQ(fetch(https_only, server_.url("/a")).value_or("<failed>"), "origin bytes");
  // The count is still the two from the first client, so this fetch did not pass through the
  // proxy.
  EXPECT_EQ(proxy_.requests().size(), 2u);
}

TEST_F(SystemProxyTest, AnExceptionGoesDirect) {
  HttpClient c = client({.https = std::nullopt, .http = proxy_.endpoint(), .exceptions = {".local", "127.0.0.1"}});
  EXPECT_EQ(fetch(c, server_.url("/a")).value_or("<failed>"), "origin bytes");
  EXPECT_TRUE(proxy_.requests().empty());
  EXPECT_EQ(server_.count("/a"), 1u);
}

TEST_F(SystemProxyTest, AProxyVariableInTheEnvironmentWins) {
  ::setenv("http_proxy", ("http://" + proxy_.endpoint()).c_str(), 1);
  // The system's settings would send everything to a port where nothing listens.
  const std::string dead = "127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  HttpClient c = client({.https = dead, .http = dead, .exceptions = {}});
  EXPECT_EQ(fetch(c, server_.url("/a")).value_or("<failed>"), "origin bytes");
  // The callback is not even asked once the environment names a proxy.
  EXPECT_EQ(asked_, 0);
  EXPECT_EQ(proxy_.requests().size(), 1u);
}

TEST_F(SystemProxyTest, SettingsThatCannotBeFollowedFailEveryFetchWithoutSendingIt) {
  int asked = 0;
  // This callback is written out here because the fixture's helper can only return settings, not
  // an error.
  auto built = build_http_client({}, [&]() -> std::expected<SystemProxy, std::string> {
    ++asked;
    return std::unexpected(std::string("the Mac's proxy settings use a proxy auto-configuration file"));
  });
  // Building the client succeeds; the callback's error comes out of the fetches instead.
  ASSERT_TRUE(built) << built.error().message();
  RetryPolicy policy = RetryPolicy::package_run();
  policy.sleep = [](std::chrono::nanoseconds) { FAIL() << "a refusal is not retried"; };
  for (int i = 0; i < 2; ++i) {
    auto body = download_with_retry(*built, server_.url("/a"), policy);
    ASSERT_FALSE(body);
    // The count is 0 because the refusal comes before any request is sent, so no attempt is used
    // up.
    EXPECT_EQ(body.error().message(), "download of " + server_.url("/a") +
                                          " failed after 0 attempt(s): the Mac's proxy settings use a proxy "
                                          "auto-configuration file");
  }
  // Two downloads, one question: a failed reading is remembered for the life of the client just as
  // a good one is.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(server_.count("/a"), 0u);
  EXPECT_TRUE(proxy_.requests().empty());
}

TEST_F(SystemProxyTest, AContinuedDownloadAsksTheProxyForTheRest) {
  HttpResponse file = HttpResponse::ok(std::string(200000, 'p'));
  file.headers.emplace_back("ETag", "\"p1\"");
  file.ranges = true;
  HttpResponse cut = file;
  // The cut leaves 50000 of the 200000 bytes, so the next request must start at position 150000.
  cut.cut_after = 150000;
  server_.script("/big", {cut, file});
  HttpClient c = client({.https = std::nullopt, .http = proxy_.endpoint(), .exceptions = {}});
  RetryPolicy policy = RetryPolicy::package_run();
  policy.sleep = [](std::chrono::nanoseconds) {};
  auto body = download_with_retry(c, server_.url("/big"), policy);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, std::string(200000, 'p'));
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].headers.at("range"), "bytes=150000-");
  // Both requests passed through the proxy, and the Range header the server recorded shows that it
  // survived the trip.
  EXPECT_EQ(proxy_.requests().size(), 2u);
}

}  // namespace
}  // namespace halcyra::download
