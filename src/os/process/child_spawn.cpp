#include "os/process/child_spawn.hpp"

#include <signal.h>
#include <spawn.h>

#include <cerrno>

namespace halcyra::os::process::detail {

namespace {

// The whole environment of every command: nothing of the installer's own environment (which a
// package script or the invoking user controls) may change what a host tool does.
char kPath[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
char kLocale[] = "LC_ALL=C";
char* const kEnvironment[] = {kPath, kLocale, nullptr};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attr_ready = false;
  bool actions_ready = false;
  ~SpawnSetup() {
    if (actions_ready) ::posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) ::posix_spawnattr_destroy(&attr);
  }
};

int prepare(SpawnSetup& s, const ChildStdio& io) {
  if (int rc = ::posix_spawnattr_init(&s.attr); rc != 0) return rc;
  s.attr_ready = true;
#if defined(__APPLE__)
  // Every descriptor not named by a file action is closed in the child.
  constexpr short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                          POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  constexpr short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#endif
  if (int rc = ::posix_spawnattr_setflags(&s.attr, flags); rc != 0) return rc;
  if (int rc = ::posix_spawnattr_setpgroup(&s.attr, 0); rc != 0) return rc;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int rc = ::posix_spawnattr_setsigmask(&s.attr, &none); rc != 0) return rc;
  // A signal the installer ignores (SIGPIPE, for instance) would otherwise stay ignored in the
  // command, and SIGTERM from the cleanup could be ignored by inheritance.
  if (int rc = ::posix_spawnattr_setsigdefault(&s.attr, &all); rc != 0) return rc;

  if (int rc = ::posix_spawn_file_actions_init(&s.actions); rc != 0) return rc;
  s.actions_ready = true;
  if (io.in < 3 || io.out < 3 || io.err < 3) return EBADF;
  if (int rc = ::posix_spawn_file_actions_adddup2(&s.actions, io.in, 0); rc != 0) return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(&s.actions, io.out, 1); rc != 0) return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(&s.actions, io.err, 2); rc != 0) return rc;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Close-on-exec covers our own descriptors; this also covers any a library opened without it.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); rc != 0) return rc;
#endif
  return 0;
}

}  // namespace

std::expected<pid_t, int> spawn_child(const std::string& program,
                                      const std::vector<std::string>& args, const ChildStdio& io) {
  SpawnSetup setup;
  if (int rc = prepare(setup, io); rc != 0) return std::unexpected(rc);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn reports a failed exec itself (and reaps the failed child), so an error here
  // leaves nothing running.
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                         kEnvironment);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace halcyra::os::process::detail
