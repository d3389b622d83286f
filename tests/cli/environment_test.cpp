// A user who starts the root process can set its environment. The HTTP library's TLS stack obeys
// OPENSSL_CONF (loading any provider module it names) and SSLKEYLOGFILE (writing session keys to any
// path): planted here for real, with a real fetch from the loopback server, once without the scrub
// to show that the plant works on this machine and once as the program runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/environment.hpp"
#include "download/http_client.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"

namespace halcyra::testing {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs in a process of its own (the TLS stack reads its configuration once per process).
TEST(EnvironmentProbe, DISABLED_FetchUnderPlantedEnvironment) {
  if (std::string(std::getenv("PROBE_SCRUB")) == "1") cli::scrub_library_environment();
  auto client = download::build_http_client();
  if (std::string(std::getenv("PROBE_SCRUB")) != "1") return;  // the control only loads the library
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(download::fetch(*client, std::getenv("PROBE_URL")).value_or("<failed>"), "artifact bytes");
}

struct Planted {
  std::string mark, keylog;
};

Planted run_probe(const TempDir& dir, const std::string& url, bool scrub) {
  const std::string tag = scrub ? "scrubbed" : "control";
  Planted p{dir / (tag + ".mark"), dir / (tag + ".keylog")};
  const std::string conf = dir / (tag + ".cnf");
  write_file(conf, "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nplanted = planted\n"
                   "[planted]\nmodule = " HALCYRA_PLANTED_PROVIDER "\nactivate = 1\n");
  std::vector<std::string> env = {"OPENSSL_CONF=" + conf, "SSLKEYLOGFILE=" + p.keylog,
                                  "CURL_CA_BUNDLE=" + conf, "PLANTED_PROVIDER_MARK=" + p.mark,
                                  "PROBE_URL=" + url, std::string("PROBE_SCRUB=") + (scrub ? "1" : "0")};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    char* argv[] = {const_cast<char*>("test_cli"), const_cast<char*>("--gtest_also_run_disabled_tests"),
                    const_cast<char*>("--gtest_filter=EnvironmentProbe.DISABLED_FetchUnderPlantedEnvironment"),
                    nullptr};
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tag << " probe status " << status;
  return p;
}

TEST(Environment, PlantedProviderAndKeyLogAreIgnored) {
  LoopbackHttpServer server;
  server.serve("/artifact", HttpResponse::ok("artifact bytes"));
  TempDir dir;
  const Planted control = run_probe(dir, server.url("/artifact"), false);
  ASSERT_TRUE(exists(control.mark)) << "the planted provider was not loaded: the plant proves nothing here";
  EXPECT_TRUE(exists(control.keylog));

  const Planted scrubbed = run_probe(dir, server.url("/artifact"), true);
  EXPECT_FALSE(exists(scrubbed.mark)) << "the root process executed a planted provider module";
  EXPECT_FALSE(exists(scrubbed.keylog)) << "the root process created a TLS key log at a chosen path";
}

TEST(Environment, OnlyLibrarySteeringVariablesGo) {
  for (const char* name : {"OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSLKEYLOGFILE", "CURL_CA_BUNDLE",
                           "CURL_SSL_BACKEND", "CURL_HOME"}) {
    EXPECT_TRUE(cli::is_library_steering_variable(name)) << name;
  }
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "NO_PROXY", "no_proxy", "HOME",
                           "PATH", "OPENSSL", "XCURL_X"}) {
    EXPECT_FALSE(cli::is_library_steering_variable(name)) << name;
  }
}

}  // namespace
}  // namespace halcyra::testing
