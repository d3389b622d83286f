// A rooted macOS host for the Desktop operations: a root-owned "/Applications", the simulated
// host's tool stand-ins (testhost/) at their absolute paths, a private backup directory, and
// sealed stand-in bundles zipped the way the release pipeline ships them.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

#include "os/fs/file_copy.hpp"
#include "os/fs/private_leaf.hpp"
#include "macos/desktop/desktop_host.hpp"
#include "support/test_support.hpp"

namespace halcyra::testing {

inline constexpr std::uint32_t kConsoleUid = 501;
inline constexpr std::uint32_t kConsoleGid = 20;

// relative path -> "mode:kind:bytes", the exact content of a tree (owners aside).
using TreeImage = std::map<std::string, std::string>;
TreeImage tree_image(const std::string& root);

class DesktopHostFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string host_root() const { return tmp_ / "host"; }
  std::string canonical() const { return host.canonical_path(); }
  std::string applications() const { return host.layout.applications; }
  // A setting of the simulated host's stand-ins (testhost/README.md, "Scenarios"), such as
  // "codesign-display" with {"exit": 0, "stderr": "..."}.
  void scenario(std::string_view name, const nlohmann::json& setting);
  void clear_scenarios();
  // Every stand-in call so far, one "tool arg..." line each.
  std::string calls() const;
  // Signs a bundle as the release pipeline does, for team HALCYRA123.
  void seal(const std::string& bundle);

  // A signed stand-in bundle at `dir`/Halcyra.app whose executable holds `variant`.
  std::string make_bundle(const std::string& dir, std::string_view variant, mode_t exe_mode = 0755);
  // A zip of that bundle (top-level "Halcyra.app"), as ditto -c -k --keepParent makes it.
  std::string make_archive(std::string_view variant, mode_t exe_mode = 0755);
  // The canonical bundle as a console user would have it after an install.
  void install_existing(std::string_view variant);
  // Names of the installer's work directories and stages left in "/Applications".
  std::vector<std::string> leftovers() const;

  TempDir tmp_;
  macos::desktop::DesktopHost host;
  os::fs::PrivateDir backup;
};

std::string file_sha256(const std::string& path);
std::string slurp(const std::string& path);

// A zip opened read-only, as desktop_install takes its archive.
struct OpenArchive {
  explicit OpenArchive(const std::string& zip);
  os::fs::SourceFile source() const { return {fd.get(), path}; }
  std::string path;
  os::sys::UniqueFd fd;
};

}  // namespace halcyra::testing
