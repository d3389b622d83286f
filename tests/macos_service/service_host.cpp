#include "service_host.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/sha256.hpp"

extern char** environ;

namespace halcyra::testing {
namespace {

// launchctl of the scripted domain. A launchctl run through the console-user prefix is the same
// script; any other program there is agentd (behind /usr/bin/env for the push setup).
constexpr std::string_view kLaunchctl = R"SH(#!/bin/sh
S=@STATE@
AGENTD=@AGENTD@
if [ "$1" = asuser ]; then
  shift 7
  case "$1" in
    */launchctl) shift;;
    *)
      if [ "${1##*/}" = env ]; then printf 'env %s\n' "$2" >> "$S/calls.log"; shift 2; fi
      shift
      verb=$1; [ "$1" = legacy-runtime ] && verb="$1-$2"
      printf 'agentd %s\n' "$*" >> "$S/calls.log"
      cat "$S/agentd-$verb.out" 2>/dev/null
      [ -e "$S/agentd-$verb.err" ] && cat "$S/agentd-$verb.err" >&2
      exit $(cat "$S/agentd-$verb.status" 2>/dev/null || echo 0);;
  esac
fi
printf 'launchctl %s\n' "$*" >> "$S/calls.log"
verb=$1
label=${2##*/}
if [ "$verb" != print ] && [ -e "$S/$verb.status" ]; then
  cat "$S/$verb.err" >&2 2>/dev/null
  exit $(cat "$S/$verb.status")
fi
case "$verb" in
  print)
    if [ -e "$S/print-fail" ]; then echo "launchctl: internal error" >&2; exit 1; fi
    if [ -e "$S/print.$label" ]; then cat "$S/print.$label"; exit 0; fi
    rest=${2#gui/}
    printf 'Bad request.\nCould not find service "%s" in domain for user gui: %s\n' "$label" "${rest%%/*}" >&2
    exit 113;;
  print-disabled)
    printf 'disabled services = {\n'
    for f in "$S"/disabled.*; do [ -e "$f" ] && printf '\t"%s" => disabled\n' "${f##*/disabled.}"; done
    printf '}\n'
    exit 0;;
  bootout)
    rm -f "$S/print.$label"
    [ -e "$S/pid.$label" ] && kill -KILL "$(cat "$S/pid.$label")" 2>/dev/null
    rm -f "$S/pid.$label"
    exit 0;;
  enable) rm -f "$S/disabled.$label"; exit 0;;
  disable) printf disabled > "$S/disabled.$label"; exit 0;;
  bootstrap)
    label=$(basename "$3" .plist)
    if [ -e "$S/print.$label" ]; then echo "Bootstrap failed: 37: Operation already in progress" >&2; exit 37; fi
    [ -e "$3" ] || { echo "Bootstrap failed: 2: No such file or directory" >&2; exit 2; }
    printf 'state = not running\nprogram = %s\n' "$AGENTD" > "$S/print.$label"
    exit 0;;
  kickstart)
    [ -e "$S/print.$label" ] || { echo "Could not find service" >&2; exit 113; }
    # launchd reaps the jobs it ends; here a small parent stands in for it, so that a killed agent
    # never lingers as a zombie where init does not reap orphans.
    rm -f "$S/pid.$label"
    setsid sh -c '"$0" 600 </dev/null >/dev/null 2>&1 & echo $! > "$1"; wait' "$AGENTD" "$S/pid.$label" \
      </dev/null >/dev/null 2>&1 &
    while [ ! -s "$S/pid.$label" ]; do sleep 0.01; done
    pid=$(cat "$S/pid.$label")
    printf 'state = running\npid = %s\nprogram = %s\n' "$pid" "$AGENTD" > "$S/print.$label"
    printf '{"schema_version":"halcyra-agentd-status-v1","status":"ok","version":"1.3.0","daemon_identity":{"pid":%s,"binary_path":"%s","binary_sha256":"%s"}}\n' \
      "$pid" "$AGENTD" "$(cat "$S/agentd.sha")" > "$S/agentd-status.out"
    exit 0;;
  *)
    cat "$S/$verb.out" 2>/dev/null
    exit 0;;
esac
)SH";

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void make_owned_dir(const std::string& path, mode_t mode) {
  std::filesystem::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), ServiceHost::kUid, ServiceHost::kGid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

}  // namespace

void SteppedClock::sleep_for(std::chrono::nanoseconds span) {
  now_ += step_.count() > 0 ? step_ : span;
  if (on_sleep) on_sleep();
}

ServiceHost::ServiceHost() {
  user_ = {"alice", host_.layout().users + "/alice", kUid, kGid};
  make_owned_dir(user_.home, 0750);
  make_owned_dir(user_.home + "/.local", 0755);
  make_owned_dir(user_.home + "/.local/bin", 0755);
  agentd_ = user_.home + "/.local/bin/halcyra-agentd";
  std::filesystem::copy_file("/bin/sleep", agentd_);
  ::chown(agentd_.c_str(), kUid, kGid);
  ::chmod(agentd_.c_str(), 0755);
  std::string script = replace_all(std::string(kLaunchctl), "@STATE@", host_.root() + "/state");
  script = replace_all(std::move(script), "@AGENTD@", agentd_);
  write_file(host_.layout().launchctl, script, 0755);
  host_.set("agentd.sha", agentd_sha256());
}

ServiceHost::~ServiceHost() {
  for (const auto& entry : std::filesystem::directory_iterator(host_.root() + "/state")) {
    if (entry.path().filename().string().starts_with("pid.")) {
      std::ifstream in(entry.path());
      pid_t pid = 0;
      if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
  }
  for (const pid_t pid : children_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

std::string ServiceHost::agentd_sha256() const { return base::sha256_hex(read_file(agentd_)); }

std::vector<std::string> ServiceHost::calls(std::string_view prefix) const {
  std::vector<std::string> out;
  std::istringstream in(get("calls.log"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

pid_t ServiceHost::spawn(const std::string& program) {
  const std::string path = program.empty() ? agentd_ : program;
  std::string arg0 = path, arg1 = "600";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  children_.push_back(pid);
  return pid;
}

void ServiceHost::run_as(std::string_view label, pid_t pid, const std::string& program) {
  set("print." + std::string(label), "gui/5501/" + std::string(label) + " = {\n\tstate = running\n\tprogram = " +
                                         (program.empty() ? agentd_ : program) + "\n\tpid = " + std::to_string(pid) +
                                         "\n}\n");
}

void ServiceHost::report(pid_t pid, std::string_view version, std::optional<std::string> digest,
                         std::optional<std::string> binary) {
  set("agentd-status.out",
      R"({"schema_version":"halcyra-agentd-status-v1","status":"ok","version":")" + std::string(version) +
          R"(","daemon_identity":{"pid":)" + std::to_string(pid) + R"(,"binary_path":")" +
          binary.value_or(agentd_) + R"(","binary_sha256":")" + digest.value_or(agentd_sha256()) + "\"}}\n");
}

}  // namespace halcyra::testing
