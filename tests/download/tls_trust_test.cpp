// HTTPS trusts only the web roots compiled into the program: a loopback server whose certificate
// comes from a CA made here is refused, even when every environment variable that could name a CA
// file or directory points at that CA.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "download/ca_bundle.hpp"
#include "download/http_client.hpp"
#include "download/retry.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace halcyra::download {
namespace {

using halcyra::testing::TempDir;

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

bool listening(std::uint16_t port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// `openssl s_server` on 127.0.0.1 with a certificate signed by a CA made for this test.
class TestCaServer {
 public:
  explicit TestCaServer(const TempDir& dir) : dir_(dir) {}
  ~TestCaServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void make_certificates() {
    const std::string d = dir_.path();
    ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                 " -subj '/CN=Halcyra Test Root' -keyout " + d + "/ca.key -out " + d + "/ca.pem"), 0);
    ASSERT_EQ(sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1"
                 " -keyout " + d + "/srv.key -out " + d + "/srv.csr"), 0);
    testing::write_file(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    ASSERT_EQ(sh("openssl x509 -req -days 2 -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d +
                 "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/srv.pem"), 0);
  }

  void start() {
    port_ = testing::closed_loopback_port();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      const std::string cert = dir_ / "srv.pem";
      const std::string key = dir_ / "srv.key";
      ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
               key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !listening(port_); ++i) ::usleep(25 * 1000);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::uint16_t port() const { return port_; }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TlsTrust, ACertificateFromAnotherRootIsRefusedWhateverTheEnvironmentSays) {
  TempDir dir;
  TestCaServer server(dir);
  ASSERT_NO_FATAL_FAILURE(server.make_certificates());
  ASSERT_NO_FATAL_FAILURE(server.start());
  // Control: the server is up and its chain verifies against the test CA.
  ASSERT_EQ(sh("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
               " -CAfile " + dir / "ca.pem" + " -verify_return_error </dev/null"), 0);

  ScopedEnv cert_file("SSL_CERT_FILE", dir / "ca.pem");
  ScopedEnv cert_dir("SSL_CERT_DIR", dir.path());
  ScopedEnv curl_bundle("CURL_CA_BUNDLE", dir / "ca.pem");
  auto client = build_http_client();
  ASSERT_TRUE(client) << client.error();
  RetryPolicy once{1, {}, {}};
  auto body = download_with_retry(*client, server.url(), once);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), errors::ErrorKind::Download);
  EXPECT_NE(body.error().message().find("unable to get local issuer certificate"), std::string::npos)
      << body.error().message();
}

TEST(TlsTrust, TheBuiltInRootsAreTheBuildTimeBundle) {
  const std::string_view roots = builtin_ca_bundle();
  EXPECT_TRUE(roots.starts_with("-----BEGIN CERTIFICATE-----")) << roots.substr(0, 40);
  EXPECT_GT(builtin_ca_count(), 50u);
  std::size_t found = 0;
  for (auto pos = roots.find("-----BEGIN CERTIFICATE-----"); pos != std::string_view::npos;
       pos = roots.find("-----BEGIN CERTIFICATE-----", pos + 1))
    ++found;
  EXPECT_EQ(found, builtin_ca_count());
}

}  // namespace
}  // namespace halcyra::download
