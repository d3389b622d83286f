// A signed release for end-to-end runs: the agentd stand-in binary and the zipped, sealed Desktop
// bundle as artifacts with detached signatures, and a manifest signed with the development key, all
// served by a loopback HTTP server for as long as the fixture lives.
#pragma once

#include <memory>
#include <string>

#include "support/http_server.hpp"
#include "support/simulated_host.hpp"
#include "support/test_support.hpp"

namespace halcyra::testing {

struct ReleaseOptions {
  std::string version = "1.2.3";
  std::string team = "H4LCYR4Q7X";
  bool desktop_notarized = true;
  // Sizes for benchmarks: incompressible bytes appended to agentd before it is sealed (it still
  // runs), and files of at most 16 MiB each under the Desktop bundle's Contents/Resources.
  std::size_t agentd_padding_bytes = 0;
  std::size_t desktop_payload_bytes = 0;
};

class ReleaseFixture {
 public:
  explicit ReleaseFixture(ReleaseOptions options = {});

  const ReleaseOptions& options() const { return options_; }
  // The signed manifest, on disk (root-owned, 0644) and as text.
  const std::string& manifest_path() const { return manifest_path_; }
  const std::string& manifest_text() const { return manifest_text_; }
  // The artifacts as served, and their SHA-256.
  const std::string& agentd_path() const { return agentd_path_; }
  const std::string& desktop_zip_path() const { return desktop_zip_path_; }
  const std::string& agentd_sha256() const { return agentd_sha256_; }
  const std::string& desktop_sha256() const { return desktop_sha256_; }
  // The unzipped bundle that was sealed and zipped.
  std::string desktop_bundle_path() const { return dir_ / "bundle/Halcyra.app"; }
  LoopbackHttpServer& server() { return *server_; }

  // Builds a sealed stand-in Desktop bundle at `bundle` (…/Halcyra.app) for the given agentd binary.
  static void build_desktop_bundle(const std::string& bundle, const std::string& agentd_binary,
                                   const std::string& team, bool notarized);

 private:
  ReleaseOptions options_;
  TempDir dir_;
  std::unique_ptr<LoopbackHttpServer> server_;
  std::string manifest_path_, manifest_text_, agentd_path_, desktop_zip_path_, agentd_sha256_, desktop_sha256_;
};

// A simulated host together with a served release: one call for a test.
struct HostWithRelease {
  explicit HostWithRelease(ReleaseOptions options = {}, HostUser console = SimulatedHost::default_console_user(),
                           HostProfile profile = HostProfile::current())
      : host(std::move(console), profile), release(std::move(options)) {}
  SimulatedHost host;
  ReleaseFixture release;
};

}  // namespace halcyra::testing
