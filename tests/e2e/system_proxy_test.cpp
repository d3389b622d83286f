// A package run as the macOS Installer starts it, with no proxy in its environment, on a Mac whose
// network settings name a mandatory proxy: the artifacts and their signatures are fetched through the
// proxy the dynamic store gives, and a proxy auto-configuration setting stops the run by name before
// any byte is fetched, never falling back to a direct connection.
#include <filesystem>
#include <string>

#include "e2e_support.hpp"
#include "support/http_proxy.hpp"
#include "support/release_fixture.hpp"

namespace halcyra::testing::e2e {
namespace {

std::size_t entries_below(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return 0;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(dir)) ++n;
  return n;
}

bool proxy_probed(const SimulatedHost& host) {
  for (const auto& call : host.calls()) {
    if (call["tool"] == "scutil" && call["argv"] == nlohmann::json::array({"--proxy"})) return true;
  }
  return false;
}

TEST(SystemProxyTest, AnEmptyEnvironmentInstallsThroughTheMacsProxy) {
  HALCYRA_REQUIRE_ROOT();
  HostWithRelease fixture;
  SimulatedHost& host = fixture.host;
  host.scenario("launchd-throttle-seconds", "0");
  LoopbackProxy proxy;
  const std::string port = std::to_string(proxy.port());
  host.set_proxy({{"ExceptionsList", {"*.local", "169.254/16"}},
                  {"FTPPassive", 1},
                  {"HTTPEnable", 1},
                  {"HTTPPort", proxy.port()},
                  {"HTTPProxy", "127.0.0.1"},
                  {"HTTPSEnable", 1},
                  {"HTTPSPort", proxy.port()},
                  {"HTTPSProxy", "127.0.0.1"}});

  const HostRun run = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", fixture.release.manifest_path()});
  ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
  EXPECT_TRUE(proxy_probed(host));
  EXPECT_EQ(read_file(host.home("alice") + "/.local/bin/halcyra-agentd"), read_file(fixture.release.agentd_path()));
  EXPECT_TRUE(std::filesystem::is_directory(host.path("/Applications/Halcyra.app")));
  // Every fetch of the run, artifacts and signatures alike, went through the proxy.
  const auto through = proxy.requests();
  const auto origin = fixture.release.server().requests();
  ASSERT_GE(origin.size(), 4u);
  ASSERT_EQ(through.size(), origin.size());
  for (std::size_t i = 0; i < origin.size(); ++i) {
    EXPECT_EQ(through[i], "GET " + fixture.release.server().url(origin[i].target));
  }
}

TEST(SystemProxyTest, AProxyAutoConfigurationStopsTheRunByNameBeforeAnyFetch) {
  HALCYRA_REQUIRE_ROOT();
  HostWithRelease fixture;
  SimulatedHost& host = fixture.host;
  host.set_proxy({{"ExceptionsList", {"*.local"}},
                  {"ProxyAutoConfigEnable", 1},
                  {"ProxyAutoConfigURLString", "http://wpad.corp.example/proxy.pac"}});

  const HostRun run = host.run_installer({"--macos-pkg-postinstall", "--manifest-file", fixture.release.manifest_path()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("failed after 0 attempt(s): the Mac's proxy settings use a proxy auto-configuration file "
                         "(ProxyAutoConfigEnable, ProxyAutoConfigURLString http://wpad.corp.example/proxy.pac), which "
                         "this installer does not evaluate"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(fixture.release.server().requests().empty()) << "nothing may go out directly";
  EXPECT_FALSE(std::filesystem::exists(host.home("alice") + "/.local/bin/halcyra-agentd"));
  EXPECT_FALSE(std::filesystem::exists(host.path("/Applications/Halcyra.app")));
  EXPECT_EQ(entries_below(host.path("/private/var/tmp/halcyra-installer-transactions/5501")), 0u);
}

}  // namespace
}  // namespace halcyra::testing::e2e
