// HTTPS trusts only the web roots compiled into the program: a loopback server whose certificate
// comes from a CA made here is refused, even when every environment variable that could name a CA
// file or directory points at that CA.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "download/ca_bundle.hpp"
#include "download/http_client.hpp"
#include "download/retry.hpp"
#include "support/http_server.hpp"
#include "support/private_dir.hpp"
#include "support/test_support.hpp"

namespace halcyra::download {
namespace {

using halcyra::testing::TempDir;

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

bool listening(std::uint16_t port) {
  os::sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
  ASSERT_TRUE(client) << client.error().message();
  RetryPolicy once{1, {}, {}};
  auto body = download_with_retry(*client, server.url(), once);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), errors::ErrorKind::Download);
  EXPECT_NE(body.error().message().find("unable to get local issuer certificate"), std::string::npos)
      << body.error().message();
}

// An HTTPS server (Python's, wrapped in TLS with the test CA's certificate) that redirects: /down to
// the plain-http URL it is given, /same to its own /final, which answers "secure bytes".
class RedirectingHttpsServer {
 public:
  RedirectingHttpsServer(const TempDir& dir, const std::string& plain_target) {
    testing::write_file(dir / "redirector.py", R"(import http.server, ssl, sys
port = int(sys.argv[3])
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/final":
            body = b"secure bytes"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        target = sys.argv[4] if self.path == "/down" else "https://127.0.0.1:%d/final" % port
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", port), H)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)");
    port_ = testing::closed_loopback_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string script = dir / "redirector.py", cert = dir / "srv.pem", key = dir / "srv.key";
      const std::string port = std::to_string(port_);
      ::execlp("python3", "python3", script.c_str(), cert.c_str(), key.c_str(), port.c_str(), plain_target.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !listening(port_); ++i) ::usleep(25 * 1000);
  }
  ~RedirectingHttpsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCaServer certificates(dir_);
    ASSERT_NO_FATAL_FAILURE(certificates.make_certificates());
    test_ca_ = testing::read_file(dir_ / "ca.pem");
    plain_.serve("/artifact", testing::HttpResponse::ok("plain bytes"));
    https_ = std::make_unique<RedirectingHttpsServer>(dir_, plain_.url("/artifact"));
  }

  TempDir dir_;
  std::string test_ca_;
  testing::LoopbackHttpServer plain_;
  std::unique_ptr<RedirectingHttpsServer> https_;
};

TEST_F(Transport, HttpsIsNeverRedirectedToPlainHttp) {
  auto client = build_http_client({.roots = test_ca_});
  ASSERT_TRUE(client) << client.error().message();
  // Control: the server, its certificate and a redirect that stays on https all work.
  ASSERT_EQ(fetch(*client, https_->url("/same")).value_or("<failed>"), "secure bytes");

  auto down = fetch(*client, https_->url("/down"));
  ASSERT_FALSE(down);
  ASSERT_TRUE(down.error().as<errors::kinds::Download>());
  EXPECT_TRUE(down.error().as<errors::kinds::Download>()->detail.starts_with("refused a redirect away from https")) << down.error().message();
  EXPECT_EQ(plain_.count("/artifact"), 0u) << "the request went out in the clear";
  // A download that starts on http may still be redirected anywhere on the web.
  EXPECT_EQ(fetch(*client, plain_.url("/artifact")).value_or("<failed>"), "plain bytes");
}

// A library without in-memory roots (macOS 11 ships 7.64.1) gets them as a root-private file of the
// run; that path is forced here. The file holds exactly the roots, and nothing else is trusted.
TEST_F(Transport, RootsAsAFileOfTheRunTrustExactlyThoseRoots) {
  const os::fs::PrivateDir run = testing::private_dir(dir_ / "run");
  auto client = build_http_client({.ca_file_dir = &run, .force_ca_file = true, .roots = test_ca_});
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(fetch(*client, https_->url("/same")).value_or("<failed>"), "secure bytes");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "run/web-roots.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(testing::read_file(dir_ / "run/web-roots.pem"), test_ca_);

  // The built-in roots through the same file: the test CA is not among them, and neither the
  // system store nor the environment widens the set.
  ScopedEnv cert_file("SSL_CERT_FILE", dir_ / "ca.pem");
  auto builtin = build_http_client({.ca_file_dir = &run, .force_ca_file = true, .roots = std::nullopt});
  ASSERT_TRUE(builtin) << builtin.error().message();
  auto refused = fetch(*builtin, https_->url("/final"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("unable to get local issuer certificate"), std::string::npos) << refused.error().message();

  EXPECT_EQ(build_http_client({.ca_file_dir = nullptr, .force_ca_file = true, .roots = std::nullopt}).error().message(),
            "download of the HTTP client failed after 0 attempt(s): libcurl cannot take the built-in CA bundle from "
            "memory and no private directory was given for it");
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
