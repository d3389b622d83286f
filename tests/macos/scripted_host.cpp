/*
 * Builds a temporary host root in which scutil, dscl and launchctl are shell scripts that answer
 * from files in one state directory. A test writes an answer with set, runs the real code against
 * the layout, and reads back with get what the scripts logged. The scripts look at these files on
 * every run, so behaviour can change between two calls without rebuilding the host. The directory
 * and console helpers change owners and make a device node, so they need root.
 */
#include "scripted_host.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

namespace halcyra::testing {
namespace {

// Keeps what was sent on standard input for the test to inspect. If scutil.hang exists it sleeps
// 30 seconds before answering, and a missing status file means exit code 0.
constexpr std::string_view kScutil = R"SH(#!/bin/sh
S=@STATE@
cat > "$S/scutil.stdin"
[ -e "$S/scutil.hang" ] && sleep 30
cat "$S/scutil.out" 2>/dev/null
exit $(cat "$S/scutil.status" 2>/dev/null || echo 0)
)SH";

// Writes one argument per line and overwrites the file, so only the latest call can be seen. The
// launchctl script appends to its logs instead.
constexpr std::string_view kDscl = R"SH(#!/bin/sh
S=@STATE@
printf '%s\n' "$@" > "$S/dscl.args"
cat "$S/dscl.out" 2>/dev/null
[ -e "$S/dscl.err" ] && cat "$S/dscl.err" >&2
exit $(cat "$S/dscl.status" 2>/dev/null || echo 0)
)SH";

// The console-user prefix is logged and unwrapped; the inner launchctl answers from state/.
constexpr std::string_view kLaunchctl = R"SH(#!/bin/sh
S=@STATE@
if [ "$1" = asuser ]; then
  printf '%s\n' "$*" >> "$S/asuser.log"
  shift 7
  exec "$@"
fi
printf '%s\n' "$*" >> "$S/calls.log"
verb=$1
case "$verb" in
  print)
    if [ -e "$S/registered" ]; then cat "$S/print.out" 2>/dev/null; exit 0; fi
    rest=${2#gui/}
    printf 'Bad request.\nCould not find service "%s" in domain for user gui: %s\n' "${2##*/}" "${rest%%/*}" >&2
    exit 113;;
  bootout)
    [ -e "$S/bootout.unregisters" ] && rm -f "$S/registered"
    [ -e "$S/bootout.kills" ] && kill -TERM "$(cat "$S/pid")"
    [ -e "$S/bootout.run" ] && /bin/sh "$S/bootout.run"
    [ -e "$S/bootout.err" ] && cat "$S/bootout.err" >&2
    exit $(cat "$S/bootout.status" 2>/dev/null || echo 0);;
  *)
    cat "$S/$verb.out" 2>/dev/null
    [ -e "$S/$verb.err" ] && cat "$S/$verb.err" >&2
    exit $(cat "$S/$verb.status" 2>/dev/null || echo 0);;
esac
)SH";

void script(const std::string& path, std::string_view body, const std::string& state) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string text(body);
  // Replaces the first placeholder only, so a body may name the state directory once and must use
  // $S after that. A body without the placeholder would make replace throw.
  text.replace(text.find("@STATE@"), 7, state);
  write_file(path, text, 0755);
}

}  // namespace

// The layout is computed from the path of dir_, so dir_ has to be declared before layout_ in the
// class.
ScriptedHost::ScriptedHost() : layout_(os::HostLayout::rooted(dir_.path())) {
  const std::string state = dir_ / "state";
  std::filesystem::create_directories(state);
  std::filesystem::create_directories(dir_ / "dev");
  std::filesystem::create_directories(layout_.users);
  script(layout_.scutil, kScutil, state);
  script(layout_.dscl, kDscl, state);
  script(layout_.launchctl, kLaunchctl, state);
  // Links to the real env. Creating a symlink does not create parent directories, so its directory
  // must exist by now.
  std::filesystem::create_symlink("/usr/bin/env", layout_.env);
}

void ScriptedHost::set(std::string_view name, std::string_view bytes) {
  const std::string path = dir_ / ("state/" + std::string(name));
  // The scripts test many switches by whether the file exists, so an empty value removes the file
  // and turns the switch off. Removing a file that is not there is no error.
  if (bytes.empty()) {
    std::filesystem::remove(path);
    return;
  }
  write_file(path, bytes, 0644);
}

std::string ScriptedHost::get(std::string_view name) const {
  const std::string path = dir_ / ("state/" + std::string(name));
  // A file that was never written reads as empty, the same as one that was cleared.
  if (!std::filesystem::exists(path)) return {};
  return read_file(path);
}

void ScriptedHost::make_dir(std::string_view absolute, uid_t uid, gid_t gid, mode_t mode) {
  const std::string path = layout_.host_path(absolute);
  std::filesystem::create_directories(path);
  // Only the last directory gets this owner and mode; parents created on the way keep the
  // defaults. A failed ASSERT leaves this helper, not the test that called it.
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void ScriptedHost::make_console(uid_t uid, gid_t gid) {
  ::unlink(layout_.dev_console.c_str());
  // mknod fails if the path exists, so any earlier node is unlinked first, which lets a test call
  // this again for another user.
  ASSERT_EQ(::mknod(layout_.dev_console.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(::chown(layout_.dev_console.c_str(), uid, gid), 0);
}

}  // namespace halcyra::testing
