// The demo a newcomer runs with `make demo`: a simulated Mac in a temporary directory, a signed
// release served from the loopback server, the real package install through the test program, and
// then a broken release whose upgrade fails at a host step and is rolled back. It prints what
// happened in a few lines and leaves nothing behind: no process, no directory.
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/release_fixture.hpp"
#include "support/simulated_host.hpp"

namespace {

using halcyra::testing::AdoptedWispMac;
using halcyra::testing::HostRun;
using halcyra::testing::HostWithRelease;
using halcyra::testing::ReleaseFixture;
using halcyra::testing::ReleaseOptions;
using halcyra::testing::SimulatedHost;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string octal_mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// A host path shown the way the Mac would show it: "~" for the console user's home, no root prefix.
std::string shown(const SimulatedHost& host, const std::string& path) {
  const std::string home = host.home(host.console_user().name);
  if (path.starts_with(home)) return "~" + path.substr(home.size());
  if (path.starts_with(host.root())) return path.substr(host.root().size());
  return path;
}

// Every host path inside `text` shown as the Mac would show it.
std::string shown_text(const SimulatedHost& host, std::string text) {
  for (const std::string& prefix : {host.home(host.console_user().name), host.root()}) {
    const std::string replacement = prefix == host.root() ? "" : "~";
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      text.replace(at, prefix.size(), replacement);
      at += replacement.size();
    }
  }
  return text;
}

std::string owner(const SimulatedHost& host, const struct stat& st) {
  const auto& user = host.console_user();
  const std::string u = st.st_uid == user.uid ? user.name : st.st_uid == 0 ? "root" : std::to_string(st.st_uid);
  const std::string g = st.st_gid == user.gid ? "staff" : st.st_gid == 0 ? "wheel" : st.st_gid == 80 ? "admin"
                                                                                                      : std::to_string(st.st_gid);
  return u + ":" + g;
}

// Everything the install may touch: every file and link under the home, and /Applications.
// Path -> "owner mode bytes"; directories by owner and mode. Left out: the one-shot job that
// launched the Desktop, which every run purges before its own launch, by design.
std::map<std::string, std::string> host_state(const SimulatedHost& host) {
  std::map<std::string, std::string> out;
  const std::string launch_jobs = host.home(host.console_user().name) + "/.halcyra/install-launch/";
  for (const std::string& top : {host.home(host.console_user().name), host.path("/Applications")}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      if (e.path().string().starts_with(launch_jobs)) continue;
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      std::string v = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + octal_mode(st.st_mode);
      // A daemon's own records: the pid it runs as and its log change whenever launchd starts it
      // again, as a rollback does when it puts the Wisp's runtime back on the restored binary.
      if (S_ISREG(st.st_mode) && e.path().filename() == "agentd-serve.json") {
        auto record = nlohmann::json::parse(slurp(e.path()), nullptr, false);
        if (record.is_object()) record.erase("pid");
        v += " " + record.dump();
      } else if (S_ISREG(st.st_mode) && e.path().filename() == "agentd.log") {
        v += " (daemon log)";
      } else if (S_ISREG(st.st_mode)) {
        v += " " + slurp(e.path());
      }
      if (S_ISLNK(st.st_mode)) v += " -> " + std::filesystem::read_symlink(e.path()).string();
      out[e.path()] = v;
    }
  }
  return out;
}

// The installed files worth a line each: regular files under the home (but not inside the data
// directories agentd keeps), and the Desktop bundle as one line.
void print_installed_files(const SimulatedHost& host) {
  const std::string home = host.home(host.console_user().name);
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::printf("  %s %-12s %9lld  %s\n", octal_mode(st.st_mode).c_str(), owner(host, st).c_str(),
                static_cast<long long>(st.st_size), shown(host, e.path()).c_str());
  }
  const std::string app = host.path("/Applications/Halcyra.app");
  struct stat st {};
  if (::lstat(app.c_str(), &st) == 0) {
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(app)) files += e.is_regular_file() ? 1 : 0;
    std::printf("  %s %-12s %9s  %s/ (%zu files)\n", octal_mode(st.st_mode).c_str(), owner(host, st).c_str(), "-",
                shown(host, app).c_str(), files);
  }
}

std::string field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(key + " = ");
    if (at != std::string::npos && line.find_first_not_of(" \t") == at) return line.substr(at + key.size() + 3);
  }
  return "";
}

// The LaunchAgents the console user's launchd domain runs, by the plists in ~/Library/LaunchAgents.
void print_launch_agents(const SimulatedHost& host) {
  const std::string dir = host.home(host.console_user().name) + "/Library/LaunchAgents";
  if (!std::filesystem::is_directory(dir)) return;
  const std::string domain = "gui/" + std::to_string(host.console_user().uid);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string label = e.path().stem().string();
    const HostRun p = host.launchctl_as_console({"print", domain + "/" + label});
    if (p.status != 0) {
      std::printf("  LaunchAgent %s: not loaded\n", label.c_str());
      continue;
    }
    std::printf("  LaunchAgent %s: %s, pid %s, program %s\n", label.c_str(), field(p.out, "state").c_str(),
                field(p.out, "pid").c_str(), shown(host, field(p.out, "program")).c_str());
  }
}

// Live processes of the simulated host other than its launchd supervisor, with their owner.
void print_processes(const SimulatedHost& host) {
  for (const pid_t pid : halcyra::testing::processes_of_host(host.root())) {
    if (pid == host.launchd_pid()) continue;
    std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    struct stat st {};
    ::stat(("/proc/" + std::to_string(pid)).c_str(), &st);
    if (cmd.empty()) continue;
    const std::string who = st.st_uid == host.console_user().uid ? host.console_user().name : std::to_string(st.st_uid);
    std::printf("  process %d (%s): %s\n", static_cast<int>(pid), who.c_str(), shown_text(host, cmd).c_str());
  }
}

// The installed-via record, one line per entry.
void print_record(const SimulatedHost& host) {
  const std::string path = host.home(host.console_user().name) + "/.halcyra/installed-via-halcyra.json";
  const auto record = nlohmann::json::parse(slurp(path), nullptr, false);
  if (record.is_discarded() || !record.is_object()) {
    std::printf("  installed-via record: none\n");
    return;
  }
  std::printf("  installed-via record (%s, format %s):\n", record.value("install_mode", "?").c_str(),
              record.value("format_version", nlohmann::json()).dump().c_str());
  for (const auto& e : record.value("entries", nlohmann::json::array())) {
    std::string line = e.value("component", "?") + " " + e.value("version", "?") + " (" + e.value("category", "?") +
                       ") " + shown(host, e.value("path", ""));
    if (e.contains("sha256")) line += " sha256 " + e.value("sha256", "").substr(0, 16) + "...";
    if (e.contains("team_identifier")) line += " team " + e.value("team_identifier", "");
    std::printf("    %s\n", line.c_str());
  }
}

void print_indented(const SimulatedHost& host, const std::string& text, std::size_t max_lines) {
  std::istringstream in(shown_text(host, text));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (++n > max_lines) {
      std::printf("  ...\n");
      break;
    }
    std::printf("  %s\n", line.c_str());
  }
}

// The Mac as an earlier release left it: agentd in ~/.local/bin serving the Wisp "w1" under the
// shared LaunchAgent "ai.halcyra.agentd", which the install must take over and retire.
bool previous_shared_runtime(SimulatedHost& host, const ReleaseFixture& release) {
  const AdoptedWispMac mac = halcyra::testing::plant_adopted_wisp(host, slurp(release.agentd_path()));
  const HostRun boot =
      host.launchctl_as_console({"bootstrap", "gui/" + std::to_string(host.console_user().uid), mac.plist});
  if (boot.status != 0) std::fprintf(stderr, "demo: the earlier LaunchAgent did not start: %s\n", boot.err.c_str());
  return boot.status == 0;
}

HostRun install(SimulatedHost& host, const ReleaseFixture& release) {
  // Bounded generously: the machine may be loaded many times over.
  return host.run_installer({"--macos-pkg-postinstall", "--manifest-file", release.manifest_path()}, {}, 300);
}

int demo() {
  std::string root;
  int failures = 0;
  const auto check = [&](bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "  ok:" : "  FAILED:", what);
    failures += ok ? 0 : 1;
  };
  {
    HostWithRelease fixture;
    SimulatedHost& host = fixture.host;
    root = host.root();
    host.scenario("launchd-throttle-seconds", "0");
    if (!previous_shared_runtime(host, fixture.release)) return 1;
    std::printf("== A simulated Mac at %s: console user %s (uid %u), launchd supervisor pid %d\n", root.c_str(),
                host.console_user().name.c_str(), host.console_user().uid, static_cast<int>(host.launchd_pid()));
    std::printf("== An earlier Halcyra runs there: the shared LaunchAgent ai.halcyra.agentd, adopted by Wisp \"w1\"\n");
    print_launch_agents(host);
    std::printf("== Release %s served from the loopback server, manifest %s\n", fixture.release.options().version.c_str(),
                fixture.release.manifest_path().c_str());

    std::printf("\n== Install %s: halcyra-testhost-core --macos-pkg-postinstall --manifest-file ...\n",
                fixture.release.options().version.c_str());
    const HostRun run = install(host, fixture.release);
    std::printf("  exit status %d; its plan:\n", run.status);
    print_indented(host, run.out, 40);
    if (run.status != 0) print_indented(host, run.err, 20);
    check(run.status == 0, "the install succeeded");
    std::printf("\n== Installed files\n");
    print_installed_files(host);
    std::printf("\n== Services and processes\n");
    print_launch_agents(host);
    print_processes(host);
    print_record(host);

    const auto before = host_state(host);
    ReleaseFixture broken(ReleaseOptions{.version = "1.2.4"});
    host.misbehave("desktop", 1, "", "injected failure: the new Desktop does not start");
    std::printf("\n== Upgrade to release 1.2.4, whose Desktop fails to start\n");
    const HostRun bad = install(host, broken);
    std::printf("  exit status %d\n", bad.status);
    print_indented(host, bad.err, 6);
    check(bad.status != 0, "the broken upgrade failed");
    const auto after = host_state(host);
    for (const auto& [path, v] : after) {
      const auto it = before.find(path);
      if (it == before.end()) std::printf("    new: %s\n", shown(host, path).c_str());
      else if (it->second != v) std::printf("    changed: %s\n", shown(host, path).c_str());
    }
    for (const auto& [path, v] : before) if (!after.contains(path)) std::printf("    gone: %s\n", shown(host, path).c_str());
    check(after == before, "rolled back: every file, owner and mode under the home and /Applications is as before");
    print_launch_agents(host);
    print_processes(host);
    print_record(host);
    host.clear_scenario("desktop");
  }
  std::printf("\n== Clean-up\n");
  check(!std::filesystem::exists(root), "the simulated Mac's directory is gone");
  check(halcyra::testing::processes_of_host(root).empty(), "no process of the simulated Mac is left");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "make demo: needs root (the simulated Mac has users' homes, a console device and "
                         "processes under other uids); run it as root\n");
    return 2;
  }
  // Jobs whose parent dies are handed to us rather than to a pid 1 that may never reap them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int status = 1;
  try {
    status = demo();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo: %s\n", e.what());
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return status;
}
