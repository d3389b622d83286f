// A rooted host with a console user, a signed release served from a loopback HTTP server, and the
// package run driven through the scriptable fake platform. The host's files are compared as a
// whole before and after a run.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/sha256.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"
#include "plan/installed_via.hpp"
#include "plan/paths.hpp"
#include "plan/plan.hpp"
#include "os/host_layout.hpp"
#include "release_signing.hpp"
#include "support/fake_platform.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"
#include "transaction/journal/journal.hpp"
#include "transaction/package_run.hpp"
#include "transaction/transaction_root.hpp"

namespace halcyra::testing {

inline constexpr const char* kTarget = "aarch64-apple-darwin";
inline constexpr std::uint32_t kUid = 501;
inline constexpr std::uint32_t kGid = 20;

// One signed release: its agentd and Desktop bytes, detached signatures and manifest, all served.
struct Release {
  std::string version;
  std::string agentd;
  std::string desktop;
  std::string manifest;

  Release(LoopbackHttpServer& server, std::string v) : version(std::move(v)) {
    agentd = "#!agentd " + version + "\n" + std::string(4096, 'a');
    desktop = "PK desktop " + version + "\n" + std::string(8192, 'd');
    auto key = tools::SigningKey::from_seed_file(source_path("tests/fixtures/dev-release-key.seed"));
    EXPECT_TRUE(key.has_value());
    const std::string base = "/" + version + "/";
    const auto sig = [&](std::string_view bytes) {
      const auto s = key->sign(bytes);
      return std::string(reinterpret_cast<const char*>(s.data()), s.size());
    };
    server.serve(base + "halcyra-agentd", HttpResponse::ok(agentd));
    server.serve(base + "halcyra-agentd.sig", HttpResponse::ok(sig(agentd)));
    server.serve(base + "Halcyra.app.zip", HttpResponse::ok(desktop));
    server.serve(base + "Halcyra.app.zip.sig", HttpResponse::ok(sig(desktop)));
    const std::string u = server.url(base);
    const std::string text = R"({
  "latest_version": ")" + version + R"(",
  "download_urls": {
    ")" + kTarget + R"(": {
      "agentd": {"url": ")" + u + R"(halcyra-agentd", "sha256": ")" + base::sha256_hex(agentd) +
                             R"(", "sig_url": ")" + u + R"(halcyra-agentd.sig"}
    }
  },
  "desktop_downloads": {"desktop": {"version": ")" + version + R"(", "platforms": {
    ")" + kTarget + R"(": {"url": ")" + u + R"(Halcyra.app.zip", "sha256": ")" + base::sha256_hex(desktop) +
                             R"(", "sig_url": ")" + u + R"(Halcyra.app.zip.sig", "kind": "app_zip"}}}},
  "integrated_installers": {"desktop": {
    "version": ")" + version + R"(", "mode": "desktop-agentd-integrated", "installs": ["agentd", "desktop"],
    "downloads_agentd": true,
    "installer_core": {"url": "https://releases.example/core", "sha256": ")" + std::string(64, 'c') +
                             R"(", "entrypoint": "halcyra-installer-core"},
    "platforms": {")" + kTarget + R"(": {"bootstrap_url": "https://releases.example/bootstrap",
      "desktop_target": ")" + kTarget + R"(", "agentd_target": ")" + kTarget + R"(",
      "desktop_kind": "app_zip", "service_scope": "user"}}}}
})";
    auto signed_text = tools::sign_manifest(text, *key);
    EXPECT_TRUE(signed_text.has_value()) << (signed_text ? "" : signed_text.error().message());
    manifest = *signed_text;
  }
};

// Regular files under a directory: relative path -> mode and bytes.
using FileTree = std::map<std::string, std::pair<unsigned, std::string>>;

// "" when equal, else the paths that differ.
inline std::string tree_diff(const FileTree& a, const FileTree& b) {
  std::string out;
  for (const auto& [k, v] : a) {
    const auto it = b.find(k);
    if (it == b.end()) out += " -" + k;
    else if (it->second != v) out += " ~" + k;
  }
  for (const auto& [k, v] : b) {
    if (!a.contains(k)) out += " +" + k;
  }
  return out;
}

inline void collect(const std::string& dir, const std::string& rel, FileTree& out, bool skip_temporaries) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // A write cut short by a killed process leaves its exclusive temporary beside the target; it is
    // never read, and the next write of the same file creates its own.
    if (skip_temporaries && name.starts_with(".tmp")) continue;
    if (S_ISDIR(st.st_mode)) collect(path, rel + name + "/", out, skip_temporaries);
    else out[rel + name] = {static_cast<unsigned>(st.st_mode & 07777), read_file(path)};
  }
  ::closedir(d);
}

class TxnHost {
 public:
  TempDir dir;
  os::HostLayout layout;
  std::string home;
  std::string state;  // the fake's service and launch state
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  std::vector<std::string> reported;

  TxnHost() : layout(os::HostLayout::rooted(dir.path())) {
    ::chmod(dir.path().c_str(), 0755);
    for (const char* sub : {"/private", "/private/var", "/private/var/tmp", "/Applications", "/Users",
                            "/Users/alice", "/fakehost"}) {
      ::mkdir((dir.path() + sub).c_str(), 0755);
    }
    ::chmod(layout.private_var_tmp.c_str(), 01777);
    home = layout.host_path("/Users/alice");
    state = layout.host_path("/fakehost");
  }

  plan::ManagedPaths paths() const { return plan::macos_package_paths(home, layout); }
  std::string per_user_root() const { return transaction::per_user_root_path(layout, kUid); }

  // The host as the installer sees it: the home, the Applications folder and the fake's state.
  // skip_temporaries: leave out the temporaries of writes cut short by a killed process.
  FileTree snapshot(bool skip_temporaries = false) const {
    FileTree t;
    collect(home, "home/", t, skip_temporaries);
    collect(layout.applications, "Applications/", t, skip_temporaries);
    collect(state, "state/", t, skip_temporaries);
    return t;
  }

  // Names in the per-user root (the transaction area of this console user).
  std::vector<std::string> transaction_area() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(per_user_root().c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The plan a package run of this release would build on this host now.
  plan::Plan plan_for(const Release& r, plan::PlanMode mode = plan::PlanMode::Install) const {
    const auto m = manifest::parse_manifest(r.manifest);
    EXPECT_TRUE(m.has_value());
    plan::PlanInputs in;
    in.source_label = "local-file:/tmp/halcyra.json";
    in.manifest = &*m;
    in.signature_status = manifest::signature_status(r.manifest, manifest::pinned_release_key());
    in.pinned_key = true;
    in.mode = mode;
    in.no_mutation = false;
    in.target_override = kTarget;
    in.managed_paths = paths();
    in.console_user_paths = paths();
    in.temp_dir = "/tmp";
    const std::string record = paths().installed_via_manifest;
    if (struct stat st {}; ::lstat(record.c_str(), &st) == 0) {
      auto parsed = plan::parse_installed_via(read_file(record));
      EXPECT_TRUE(parsed.has_value());
      in.existing = plan::summarize_existing(record, *parsed);
    }
    auto p = plan::build_plan(in);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    return *p;
  }

  transaction::PackageRunRequest request(bool recovery_only = false) {
    transaction::PackageRunRequest req;
    req.layout = layout;
    req.console_user = transaction::ConsoleUserIdentity{"alice", home, kUid, kGid};
    req.recovery_only = recovery_only;
    req.make_platform = [s = state, script = script](const transaction::ConsoleUserIdentity&, std::uint64_t)
        -> Result<std::unique_ptr<transaction::InstallPlatform>> {
      return std::make_unique<FakePlatform>(s, script);
    };
    req.policy.sleep = [](std::chrono::nanoseconds) {};
    req.report = [this](std::string_view line) { reported.emplace_back(line); };
    return req;
  }

  // Builds the plan from the host as it is now and runs the package (or the recovery).
  Result<> run(const Release& r, bool recovery_only = false, plan::PlanMode mode = plan::PlanMode::Install) {
    plan::Plan p = plan_for(r, mode);
    return transaction::run_package_transaction(p, r.manifest, request(recovery_only));
  }

  std::string transaction_dir(const Release& r) const {
    auto leaf = transaction::transaction_leaf(r.version, kTarget, r.manifest);
    return per_user_root() + "/" + *leaf;
  }

  // The prior install of an older release, as the installer itself would have left it.
  void install_previous(const Release& old) {
    ASSERT_TRUE(run(old).has_value());
    script->calls.clear();
    script->counts.clear();
  }
};

inline InstallerError injected(std::string_view op) {
  return InstallerError::host_step(std::string(op), "injected failure");
}

}  // namespace halcyra::testing
