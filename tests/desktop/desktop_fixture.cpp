/*
 * Builds throwaway app bundles and a rooted host tree on real disk, and turns trees and tool calls
 * into plain values that tests can compare. SetUp must run first: it lays out the directories,
 * tool links, host settings and backup directory that the other fixture methods rely on. Bundles
 * pass from make_bundle through seal, then either into a zip by way of the host's ditto or
 * straight into the applications directory. The tools and the fixture share state through files
 * under .testhost, with settings going in and the call log coming out.
 */
#include "desktop_fixture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/sha256.hpp"
#include "os/process/bounded_command.hpp"
#include "support/private_dir.hpp"
#include "support/simulated_host.hpp"

namespace halcyra::testing {

namespace sfs = std::filesystem;

namespace {

// A failed assertion returns from this helper alone, so callers carry on and still return their
// path after the test is marked failed.
void run_or_fail(const std::string& program, const std::vector<std::string>& args) {
  auto out = os::process::run_with_timeout("fixture", program, args, std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_TRUE(out->succeeded()) << program << ": " << out->stderr_bytes;
}

const char* kInfoPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "<key>CFBundleExecutable</key>\n<string>Halcyra</string>\n"
    "<key>CFBundleIdentifier</key>\n<string>ai.halcyra.desktop</string>\n"
    "</dict>\n</plist>\n";

}  // namespace

std::string slurp(const std::string& path) { return read_file(path); }

OpenArchive::OpenArchive(const std::string& zip)
    : path(zip), fd(::open(zip.c_str(), O_RDONLY | O_CLOEXEC)) {
  // Fatal gtest assertions cannot be used in a constructor, so a failed open is recorded and
  // construction continues.
  EXPECT_TRUE(fd) << zip;
}

std::string file_sha256(const std::string& path) { return base::sha256_hex(read_file(path)); }

// The root's own mode is not in the image, and a missing root gives the same empty map as an empty
// directory.
TreeImage tree_image(const std::string& root) {
  TreeImage image;
  if (!sfs::exists(sfs::symlink_status(root))) return image;
  for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Drops the root and one slash, so root must not end in one: with "/t/A.app" (8 characters),
    // "/t/A.app/Contents/a" becomes "Contents/a".
    const std::string rel = it->path().string().substr(root.size() + 1);
    std::string kind = S_ISDIR(st.st_mode) ? "D" : S_ISREG(st.st_mode) ? "F" : "?";
    // The mode is printed in decimal with set-id and sticky bits kept: a 0755 directory gives
    // "493:D", a 0644 file holding "abc" gives "420:F:abc".
    std::string value = std::to_string(st.st_mode & 07777) + ":" + kind;
    if (S_ISREG(st.st_mode)) value += ":" + read_file(it->path().string());
    image[rel] = value;
  }
  return image;
}

void DesktopHostFixture::SetUp() {
  HALCYRA_REQUIRE_ROOT();
  const std::string root = host_root();
  // Parents come before their children, and the empty first entry creates the root itself; a
  // directory that already exists fails the assertion.
  for (const char* d : {"", "/.testhost", "/.testhost/scenario", "/Applications", "/usr", "/usr/bin", "/usr/sbin", "/stage"}) {
    ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0) << d;
  }
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  write_file(root + "/.testhost/calls.log", "", 0666);
  const std::string tool = SimulatedHost::testhost_binary();
  for (const char* t : {"/usr/bin/ditto", "/usr/bin/codesign", "/usr/sbin/spctl", "/usr/bin/syspolicy_check",
                        "/usr/bin/xcrun", "/usr/bin/plutil"}) {
    ASSERT_EQ(::symlink(tool.c_str(), (root + t).c_str()), 0) << t;
  }
  host.layout = os::HostLayout::rooted(root);
  host.console_uid = kConsoleUid;
  host.console_gid = kConsoleGid;
  backup = private_dir(tmp_ / "backup");
}

void DesktopHostFixture::scenario(std::string_view name, const nlohmann::json& setting) {
  write_file(host_root() + "/.testhost/scenario/" + std::string(name), setting.dump());
}

void DesktopHostFixture::clear_scenarios() {
  for (auto& e : sfs::directory_iterator(host_root() + "/.testhost/scenario")) sfs::remove(e.path());
}

std::string DesktopHostFixture::calls() const {
  std::string out;
  std::ifstream in(host_root() + "/.testhost/calls.log");
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a malformed line yields a discarded value and is skipped instead
    // of ending the test.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    out += j.value("tool", "");
    for (const auto& a : j.value("argv", std::vector<std::string>{})) out += " " + a;
    out += "\n";
  }
  return out;
}

void DesktopHostFixture::seal(const std::string& bundle) {
  run_or_fail(SimulatedHost::testhost_binary(), {"seal", "--team", "HALCYRA123", bundle});
}

std::string DesktopHostFixture::make_bundle(const std::string& dir, std::string_view variant, mode_t exe_mode) {
  const std::string b = dir + "/Halcyra.app";
  sfs::create_directories(b + "/Contents/MacOS");
  sfs::create_directories(b + "/Contents/Resources");
  write_file(b + "/Contents/Info.plist", kInfoPlist, 0644);
  write_file(b + "/Contents/MacOS/Halcyra", "#!/bin/sh\necho " + std::string(variant) + "\n", exe_mode);
  ::chmod((b + "/Contents/MacOS/Halcyra").c_str(), exe_mode);
  write_file(b + "/Contents/Resources/strings.txt", "resources of " + std::string(variant) + "\n", 0644);
  // Sealing comes last, once every file has its final bytes and mode.
  seal(b);
  return b;
}

std::string DesktopHostFixture::make_archive(std::string_view variant, mode_t exe_mode) {
  const std::string dir = tmp_ / ("src-" + std::string(variant));
  // Clears an earlier run of the same variant so no stale file enters the zip; the new source tree
  // stays for later comparison.
  sfs::remove_all(dir);
  sfs::create_directories(dir);
  const std::string b = make_bundle(dir, variant, exe_mode);
  const std::string zip = tmp_ / (std::string(variant) + ".zip");
  sfs::remove(zip);
  run_or_fail(host.layout.ditto, {"-c", "-k", "--sequesterRsrc", "--keepParent", b, zip});
  return zip;
}

void DesktopHostFixture::install_existing(std::string_view variant) {
  const std::string b = make_bundle(applications(), variant);
  // The iterator does not visit the bundle root, which therefore gets its own call afterwards.
  for (auto& e : sfs::recursive_directory_iterator(b)) ::lchown(e.path().c_str(), kConsoleUid, kConsoleGid);
  ::lchown(b.c_str(), kConsoleUid, kConsoleGid);
}

std::vector<std::string> DesktopHostFixture::leftovers() const {
  std::vector<std::string> out;
  for (auto& e : sfs::directory_iterator(applications())) {
    const std::string n = e.path().filename();
    if (n.starts_with(".halcyra-desktop-")) out.push_back(n);
  }
  return out;
}

}  // namespace halcyra::testing
