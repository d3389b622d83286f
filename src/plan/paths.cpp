/*
 * Joins the managed paths from fixed relative names and finds the home and temporary directories.
 * For both lookups a non-empty environment variable wins over what the system reports. No path
 * built here is checked for existence.
 */
#include "plan/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/path.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::plan {
namespace {

// Adds "/" only when home does not end in one: "/Users/a" and "/Users/a/" give the same result.
std::string under(std::string_view home, std::string_view relative) {
  std::string out(home);
  if (out.empty() || out.back() != '/') out += '/';
  out += relative;
  return out;
}

// (absolute, components) of a path, without empty and inner "." components.
std::pair<bool, std::vector<std::string_view>> components(std::string_view path) {
  // Kept apart from the parts, which are the same for "/a" and "a". The parts are views into path
  // and must not outlive it.
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  bool first = true;
  for (const std::string_view part : base::split_path(path)) {
    // A leading "." of a relative path is kept, as in "./x" versus "x".
    if (!part.empty() && (part != "." || (first && !absolute))) parts.push_back(part);
    first = false;
  }
  return {absolute, std::move(parts)};
}

}  // namespace

ManagedPaths macos_managed_paths(std::string_view home) {
  ManagedPaths p;
  p.agentd_bin = under(home, ".local/bin/halcyra-agentd");
  p.desktop_app = under(home, "Applications/Halcyra.app");
  p.installed_via_manifest = under(home, ".halcyra/installed-via-halcyra.json");
  p.agentd_path_pointer = under(home, "Library/Application Support/Halcyra/Halcyra/agentd-path.json");
  return p;
}

ManagedPaths macos_package_paths(std::string_view home, const os::HostLayout& layout) {
  ManagedPaths p = macos_managed_paths(home);
  p.desktop_app = under(layout.applications, "Halcyra.app");
  return p;
}

std::optional<std::string> resolve_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // The buffer doubles until it reaches 1 MiB, so a start of 16384 bytes allows six retries;
    // ERANGE after that ends as nullopt.
    if (rc == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    // pw_dir points into buffer, so the text must be copied before buffer goes away.
    return std::string(found->pw_dir);
  }
}

std::string resolve_temp_dir(const os::HostLayout& layout) {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return std::string(tmp);
  if (auto dir = os::sys::user_temp_dir()) {
    while (!dir->empty() && dir->back() == '\0') dir->pop_back();
    if (!dir->empty()) return *dir;
  }
  return layout.tmp;
}

bool same_path_components(std::string_view a, std::string_view b) {
  // "/a//b/./" equals "/a/b", but "/a" and "a" differ, as do "./x" and "x".
  return components(a) == components(b);
}

}  // namespace halcyra::plan
