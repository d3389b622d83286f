/*
 * Turns a simulated Mac into a comparable text map, and starts, cuts and waits for installer runs
 * against it. state_of reads files, launchd's answers and /proc, then strips what differs between
 * equal runs; judged and the as_before_states variants are applied to such maps before matches_one
 * or difference compares them. Processes are recognised by the host's root path, so settle can
 * wait until nothing outside launchd's tree is left. Call settle before state_of after a run, or
 * commands still ending are recorded as facts of the host.
 */
#include "whole/whole_host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halcyra::testing::whole {
namespace {

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The bytes of a file, or what could be read of them: a process's /proc entries vanish when it ends.
std::string slurp(const std::string& path) {
  // Reads until read returns 0 because /proc files report no useful size. A failed open and a read
  // error are not told apart from the end of the file, so a missing file yields the same empty
  // string as an empty one.
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A serving agentd records its pid, which differs from run to run; everything else of it counts.
std::string without_pid(const std::string& bytes) {
  // Parsing without exceptions lets bytes that are not a JSON object be compared as they are.
  // Dumping the parsed object also drops whitespace and sorts the keys, so two records differing
  // only in layout count as equal.
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bytes;
  j.erase("pid");
  return j.dump();
}

// With `owner`, a directory owned by anyone else is a fact of the host too: root working in the
// user's home must never leave a directory there that the user does not own.
void add_files(const SimulatedHost& host, const std::string& top, HostState& out,
               std::optional<uid_t> owner = std::nullopt) {
  // A missing tree adds nothing, so its absence shows up only as missing entries in the
  // comparison. `top` itself gets no entry, since the iterator starts with its contents.
  if (!std::filesystem::exists(top)) return;
  const std::string root = host.root();
  for (auto it = std::filesystem::recursive_directory_iterator(top); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().string();
    struct stat st {};
    // lstat keeps a symbolic link a link instead of describing its target. An entry that vanished
    // since it was listed is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Names are kept relative to the root, with their leading slash, so that hosts at different
    // roots compare equal: with root /tmp/h, /tmp/h/Applications/x becomes /Applications/x.
    const std::string rel = path.substr(root.size());
    if (S_ISDIR(st.st_mode)) {
      if (owner && st.st_uid != *owner)
        out["directory " + rel] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                                  std::to_string(st.st_mode & 07777);
      continue;
    }
    // The mode is printed in decimal: a 0644 file of uid 5501 and gid 5020 starts with "5501:5020
    // 420 ", and its bytes follow. A change of owner or mode alone therefore makes two states
    // differ.
    std::string value = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                        std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      // Link targets and file contents can name the host's root as well, so it is replaced there
      // too; otherwise two hosts in the same condition would never match.
      value += "-> " + replace_all(std::filesystem::read_symlink(path).string(), root, "{root}");
    } else if (!S_ISREG(st.st_mode)) {
      value += "(special)";
    } else if (rel.starts_with("/private/var/tmp/halcyra-install-uninstall")) {
      value += "(fence)";  // its generation rises with every run by design
    } else if (it->path().filename() == "agentd-serve.json") {
      value += replace_all(without_pid(slurp(path)), root, "{root}");
    } else if (it->path().filename() == "agentd.log" && it->path().parent_path().filename() == "logs") {
      // A daemon's own log, written by whatever runtime launchd started (the run's new one too):
      // a rollback cannot take lines out of it, and must not, so it is no fact of the host.
      continue;
    } else {
      value += replace_all(slurp(path), root, "{root}");
    }
    out["file " + rel] = value;
  }
}

// One process as read from /proc. `ours` marks those that belong to this host; the others are kept
// as well, because a walk up the parents may pass through them.
struct ProcInfo {
  pid_t ppid = 0;
  std::string cmdline;
  bool ours = false;
};

// Takes one pass over /proc, so the result is not an instant picture: a process may end between
// the reads of its files, and those reads then give empty text.
std::map<pid_t, ProcInfo> host_processes(const SimulatedHost& host) {
  const std::string root = host.root();
  const std::string needle = "HALCYRA_TESTHOST_ROOT=" + root;
  std::map<pid_t, ProcInfo> all;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return all;
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string base = "/proc/" + name;
    const std::string stat = slurp(base + "/stat");
    const auto paren = stat.rfind(')');
    // The command name may itself contain parentheses, so the last ')' is the anchor. In "812 (a)
    // b) S 640 ..." the state 'S' is two characters after it and the parent 640 starts four after
    // it. Zombies are left out: they have ended and only wait to be reaped.
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
    ProcInfo info;
    info.ppid = std::atoi(stat.c_str() + paren + 4);
    const std::string cmd = slurp(base + "/cmdline");
    // The arguments are separated by NUL bytes. The one-character string is needed because a plain
    // "\0" literal would convert to an empty string.
    info.cmdline = replace_all(replace_all(cmd, std::string(1, '\0'), " "), root, "{root}");
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink(base + "/exe", ec).string();
    const std::string environ_text = slurp(base + "/environ");
    // A process belongs to the host if its command or executable lies under the root, or if it
    // inherited the root variable. The NUL after the needle keeps root /tmp/h1 from matching
    // /tmp/h10; the last test covers a final variable with no terminator.
    info.ours = cmd.starts_with(root + "/") || exe.starts_with(root + "/") ||
                environ_text.find(needle + std::string(1, '\0')) != std::string::npos ||
                environ_text.ends_with(needle);
    all[static_cast<pid_t>(std::atol(name.c_str()))] = info;
  }
  ::closedir(d);
  return all;
}

// Follows parents upwards, counting a process as below itself. An orphan adopted by pid 1 ends the
// walk with false, as does a parent missing from the map. The 64 steps bound the walk should
// reused pids form a loop in the map.
bool below(const std::map<pid_t, ProcInfo>& all, pid_t pid, pid_t ancestor) {
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    const auto it = all.find(pid);
    if (it == all.end()) return false;
    pid = it->second.ppid;
  }
  return false;
}

std::string run_tool(const SimulatedHost& host, const std::vector<std::string>& args) {
  // A failed command becomes part of the recorded text, so it shows as a difference between states
  // rather than as an empty list.
  const HostRun r = host.launchctl_as_console(args);
  return r.status == 0 ? r.out : "status " + std::to_string(r.status) + " " + r.out;
}

// A Desktop launch is named by its run's transaction generation, which differs from run to run, and
// an app LaunchServices opened by a number launchd counts.
std::string without_launch_generation(const std::string& text) {
  static const std::regex kLaunch("install-launch\\.[0-9a-f]{16,}");
  static const std::regex kOpened("(application\\.ai\\.halcyra\\.desktop)\\.[0-9]+");
  return std::regex_replace(std::regex_replace(text, kLaunch, "install-launch.{generation}"), kOpened, "$1.{n}");
}

// agentd names an archived plist by the second it archived it, which differs from host to host.
std::string without_archive_time(const std::string& text) {
  static const std::regex kArchived("(legacy-runtime-archives/[^/\\s]+\\.plist)\\.[0-9]+");
  return std::regex_replace(text, kArchived, "$1.{time}");
}

// `launchctl list` with the pids taken out: a job's label, whether it runs, and its last status.
std::string jobs_of(const SimulatedHost& host) {
  std::istringstream in(run_tool(host, {"list"}));
  std::string line, out;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
      out += line + "\n";
      continue;
    }
    const std::string pid = line.substr(0, tab);
    // "412\t0\tlabel" becomes "running\t0\tlabel", while "-" for a job that is not running and the
    // header's "PID" stay. A restarted job thus compares equal, but one that stopped does not.
    out += (pid.ends_with("-") || pid == "PID" ? pid : std::string("running")) + line.substr(tab) + "\n";
  }
  return out;
}

}  // namespace

// The home, the disabled labels and the launchctl session are those of the current console user,
// so two states are comparable only when taken with the same user at the console. Directory
// ownership is checked in the home alone.
HostState state_of(const SimulatedHost& host) {
  HostState raw;
  HostState& s = raw;
  add_files(host, host.home(host.console_user().name), s, host.console_user().uid);
  add_files(host, host.path("/Applications"), s);
  add_files(host, host.path("/private/var/tmp"), s);
  s["launchd jobs"] = jobs_of(host);
  // launchd keeps an explicit "enabled" override once `launchctl enable` ran; it starts nothing and
  // stops nothing, so only the labels that are disabled count.
  std::istringstream disabled(run_tool(host, {"print-disabled", "gui/" + std::to_string(host.console_user().uid)}));
  std::string line;
  while (std::getline(disabled, line)) {
    if (line.find("=> enabled") == std::string::npos) s["launchd disabled"] += line + "\n";
  }
  // Sorting by command line makes the numbering independent of pids, and the multiset keeps
  // duplicates, so a second copy of the same process is a difference.
  std::multiset<std::string> procs;
  for (const auto& [pid, info] : host_processes(host)) {
    if (info.ours && pid != host.launchd_pid()) procs.insert(info.cmdline);
  }
  int i = 0;
  for (const auto& p : procs) s["process " + std::to_string(i++)] = p;
  HostState out;
  // Names of files can carry an archive time or a launch generation, while in values only the
  // launch names are replaced. This comes last, once file, job and process entries are all in the
  // map.
  for (const auto& [k, v] : raw) out[without_archive_time(without_launch_generation(k))] = without_launch_generation(v);
  return out;
}

// Computes the state expected once the Desktop has been quit: its launch job and process are gone
// and, unless `definition_kept`, so are the files under install-launch. It works on a state from
// state_of and touches no host.
HostState with_the_desktop_quit(HostState s, bool definition_kept) {
  if (!definition_kept) {
    std::erase_if(s, [](const auto& kv) { return kv.first.find("/.halcyra/install-launch/") != std::string::npos; });
  }
  std::string jobs;
  std::istringstream lines(s["launchd jobs"]);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ai.halcyra.desktop.install-launch.") == std::string::npos) jobs += line + "\n";
  }
  s["launchd jobs"] = jobs;
  std::multiset<std::string> procs;
  // The predicate removes every process entry and collects the ones to keep. They are then
  // numbered again from 0, as state_of would do: with the Desktop at "process 1" gone, the former
  // "process 2" must become "process 1" to compare equal.
  std::erase_if(s, [&](const auto& kv) {
    if (!kv.first.starts_with("process ")) return false;
    if (kv.second.find("/Applications/Halcyra.app/Contents/MacOS/Halcyra") == std::string::npos) procs.insert(kv.second);
    return true;
  });
  int i = 0;
  for (const auto& p : procs) s["process " + std::to_string(i++)] = p;
  return s;
}

namespace {

// Written in the form state_of leaves behind, with the pid already "running" and the number
// already "{n}"; a change to either normalisation must be made here too.
constexpr std::string_view kOpenedDesktopJob = "running\t0\tapplication.ai.halcyra.desktop.{n}";

// `launchctl list` lines after its header in launchd's order (by label), with `add` among them.
std::string jobs_with(const std::string& jobs, std::string_view add) {
  std::istringstream in(jobs);
  std::string header, line;
  std::getline(in, header);
  std::vector<std::string> lines{std::string(add)};
  while (std::getline(in, line)) lines.push_back(line);
  // The label is the text after the last tab. Sorting on it puts the added line where launchctl
  // would print it, which matters because the list is compared as one string.
  const auto label = [](const std::string& l) { return l.substr(l.rfind('\t') + 1); };
  std::sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) { return label(a) < label(b); });
  std::string out = header + "\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// `before` with its Desktop opened again by LaunchServices and, unless `launch_job_ended`, the
// earlier launch job treated as `with_the_desktop_quit` does; the Desktop's process is as before.
HostState with_the_desktop_reopened(const HostState& before, bool launch_job_ended, bool definition_kept) {
  HostState s = before;
  std::string jobs;
  std::istringstream lines(s["launchd jobs"]);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ai.halcyra.desktop.install-launch.") != std::string::npos) {
      if (!launch_job_ended) continue;
      // "running" has seven characters, so the rest starts at the tab: "running\t0\tx" becomes
      // "-\t0\tx", the form of a job that has ended but is still loaded.
      if (line.starts_with("running\t")) line = "-" + line.substr(7);
    }
    jobs += line + "\n";
  }
  s["launchd jobs"] = jobs_with(jobs, kOpenedDesktopJob);
  // An ended job that is still loaded keeps its definition whatever `definition_kept` says; the
  // flag counts only when the job is gone.
  if (!launch_job_ended && !definition_kept) {
    std::erase_if(s, [](const auto& kv) { return kv.first.find("/.halcyra/install-launch/") != std::string::npos; });
  }
  return s;
}

}  // namespace

// Lists the states a rolled-back run may leave, each with a name for the failure report. Without
// an earlier Desktop, quitting it changes nothing and the exact earlier state is the only one
// accepted, so the looser variants cannot hide a difference there.
std::vector<std::pair<std::string, HostState>> as_before_states(const HostState& before) {
  std::vector<std::pair<std::string, HostState>> out{{"as before", before}};
  const HostState quit = with_the_desktop_quit(before);
  if (quit == before) return out;
  out.emplace_back("as before, with the earlier Desktop quit by the run's launch", quit);
  // Cut inside that purge, before this run's receipt: its rollback has no job of its own to stop,
  // and the earlier job's property list waits for the next launch's purge.
  out.emplace_back("as before, with the earlier Desktop quit and its job definition kept",
                   with_the_desktop_quit(before, true));
  out.emplace_back("as before, with the earlier Desktop opened again and its launch job ended",
                   with_the_desktop_reopened(before, true, true));
  out.emplace_back("as before, with the earlier Desktop opened again and its launch job gone",
                   with_the_desktop_reopened(before, false, false));
  out.emplace_back("as before, with the earlier Desktop opened again and its job definition kept",
                   with_the_desktop_reopened(before, false, true));
  return out;
}

// state_of already masks the content of the fences, but their presence, owner and mode would still
// count; here the entries go altogether, so a host that never ran the installer can equal one that
// did.
HostState without_fences(HostState s) {
  std::erase_if(s, [](const auto& kv) { return kv.first.find(".generation.fence") != std::string::npos; });
  return s;
}

// Both sides of a comparison must pass through this, or a lock or fence present on one side alone
// is reported as a difference.
HostState judged(HostState s) {
  std::erase_if(s, [](const auto& kv) { return kv.first.ends_with("/coordinator.lock"); });
  return without_fences(std::move(s));
}

// Compares with every candidate even after a match, so `report` may hold differences although the
// result is true; it is meant to be printed only on failure. Text is appended to what the caller
// passed in.
bool matches_one(const HostState& state, const std::vector<std::pair<std::string, HostState>>& expected,
                 std::string& report) {
  bool matched = false;
  for (const auto& [name, e] : expected) {
    if (state == e) matched = true;
    else report += "compared with " + name + ":\n" + difference(e, state);
  }
  return matched;
}

std::string difference(const HostState& a, const HostState& b) {
  std::string out;
  // Only the printed text is cut, not the compared value: two long values that differ after byte
  // 160 are listed as differing although they print alike.
  auto shorten = [](const std::string& v) { return v.size() > 160 ? v.substr(0, 160) + "..." : v; };
  for (const auto& [k, v] : a) {
    const auto it = b.find(k);
    if (it == b.end()) out += "  only first:  " + k + " = " + shorten(v) + "\n";
    else if (it->second != v) out += "  differs:     " + k + ": " + shorten(v) + " | " + shorten(it->second) + "\n";
  }
  for (const auto& [k, v] : b) {
    if (!a.contains(k)) out += "  only second: " + k + " = " + shorten(v) + "\n";
  }
  return out;
}

std::vector<std::string> package_run(const std::string& manifest) {
  return {"--macos-pkg-postinstall", "--manifest-file", manifest};
}

std::vector<std::string> recovery_run(const std::string& manifest) {
  return {"--macos-pkg-recover-only", "--manifest-file", manifest};
}

// Returns as soon as the child is forked, so that the caller can kill it midway; wait_installer
// must then reap it. With an empty `output` the run's output is discarded, otherwise both streams
// go to that file, which is truncated first.
pid_t start_installer(const SimulatedHost& host, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& output) {
  std::vector<std::string> argv = {binary_path("testhost/halcyra-testhost-core")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> e = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C", "HALCYRA_TESTHOST_ROOT=" + host.root(),
                                "HOME=" + host.home(host.console_user().name)};
  e.insert(e.end(), env.begin(), env.end());
  // The arrays point into the strings of `argv` and `e`, so neither vector may change after this.
  // All of it is built before the fork, leaving the child only system calls to make before execve.
  std::vector<char*> a, ev;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  // Parent and child both set the process group, so it exists whichever of them runs first. A
  // child that cannot execute the program exits with 127.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    const int out = output.empty() ? null : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(a[0], a.data(), ev.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

// Polls instead of blocking so that the time limit can be kept, and reaps the child on either
// path, so call it once for each pid. The status is -1 for a run ended by a signal or by the
// limit; output is not collected here.
HostRun wait_installer(pid_t pid, int time_limit_seconds) {
  HostRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.status = WIFEXITED(status) && !run.timed_out ? WEXITSTATUS(status) : -1;
  return run;
}

// The run writes its count of points to a file named in its environment. The count is returned
// even when the status check fails, and is 0 if no file was written. The file is removed so that
// it does not linger in the host.
int points_of_run(const SimulatedHost& host, const std::vector<std::string>& args, int status) {
  const std::string file = host.path("/.testhost/points");
  const HostRun run = host.run_installer(args, {"HALCYRA_TESTHOST_POINTS_FILE=" + file}, 300);
  EXPECT_EQ(run.status, status) << run.err << "\n" << run.out;
  const int points = std::atoi(slurp(file).c_str());
  ::unlink(file.c_str());
  return points;
}

// Runs with the cut number in the environment and checks nothing itself; judging the status is
// left to the caller.
HostRun run_cut_at(const SimulatedHost& host, const std::vector<std::string>& args, int n) {
  return host.run_installer(args, {"HALCYRA_TESTHOST_CUT_AT=" + std::to_string(n)}, 300);
}

// A process started by the host's launchd may live on, so only those outside its tree count. Each
// entry begins with the pid and a space, which callers rely on to filter out a process they know.
std::vector<std::string> strays(const SimulatedHost& host) {
  const auto all = host_processes(host);
  std::vector<std::string> out;
  for (const auto& [pid, info] : all) {
    if (info.ours && !below(all, pid, host.launchd_pid())) out.push_back(std::to_string(pid) + " " + info.cmdline);
  }
  return out;
}

// Looks every 20 ms for up to 60 seconds and returns what is still there; an empty result means
// the host is at rest. It reports no failure itself, so callers must compare the result.
std::vector<std::string> settle(const SimulatedHost& host) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> left = strays(host);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = strays(host);
  }
  return left;
}

bool soak() {
  const char* v = std::getenv("HALCYRA_WHOLE_SOAK");
  return v != nullptr && std::string(v) == "1";
}

// An empty variable counts as unset and gives the fallback, whereas text that does not start with
// a number gives 0.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Expects alice, uid 5501, at the console, since the agent is loaded into her session. A failed
// assertion returns from this helper only, so callers must check HasFatalFailure before going on.
void adopted_wisp_mac(const SimulatedHost& host, const ReleaseFixture& release) {
  const AdoptedWispMac mac = plant_adopted_wisp(host, read_file(release.agentd_path()));
  const HostRun boot = host.launchctl_as_console({"bootstrap", "gui/5501", mac.plist});
  ASSERT_EQ(boot.status, 0) << boot.err;
  // Serving: the agent has recorded itself, so both hosts of a test are compared at rest.
  const std::string serving = host.home("alice") + "/.halcyra/wisps/w1/agentd-serve.json";
  // Waits at least 30 seconds, 30000 sleeps of 1 ms, before giving up.
  for (int i = 0; i < 30000 && !std::filesystem::exists(serving); ++i) ::usleep(1000);
  ASSERT_TRUE(std::filesystem::exists(serving));
}

void earlier_desktop(const SimulatedHost& host) {
  const std::string app = host.path("/Applications/Halcyra.app");
  ReleaseFixture::build_desktop_bundle(app, SimulatedHost::testhost_binary(), "H4LCYR4Q7X", true);
  // The bundle is built by the test's own user, root, so it is handed to alice: the installer
  // refuses a Desktop owned by an account other than the one it runs for.
  const HostRun own = run_process({"/bin/chown", "-R", "5501:5020", app}, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(own.status, 0) << own.err;
}

std::vector<std::string> run_log_faults(const SimulatedHost& host) {
  constexpr std::uintmax_t kBound = 10ull << 20;  // each file of the log, before it is rotated
  std::vector<std::string> faults;
  const std::string log = host.path("/Library/Logs/Halcyra/installer.log");
  std::string last_event;
  // Oldest file first, so that `last_event` ends as the newest record of the whole log. Files not
  // there yet are skipped.
  for (const std::string& file : {log + ".2", log + ".1", log}) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    // The limit with its tolerance is 10485760 + 65536 = 10551296 bytes; a larger file is a fault.
    if (const auto size = std::filesystem::file_size(file, ec); !ec && size > kBound + 64 * 1024) {
      faults.push_back(file + " holds " + std::to_string(size) + " bytes");
    }
    std::istringstream lines(read_file(file));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      ++n;
      // A broken line parses to a discarded value, which is not an object, so it is reported with
      // its file and line number and the scan goes on. It leaves `last_event` as it was.
      const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_object() || !record.contains("event") || !record["event"].is_string()) {
        faults.push_back(file + ":" + std::to_string(n) + ": " + line.substr(0, 200));
        continue;
      }
      last_event = record["event"];
    }
  }
  // With no log at all `last_event` is still empty, so a run that logged nothing is a fault too.
  if (last_event != "run_end") faults.push_back("the log's last record is \"" + last_event + "\", not a run's end");
  return faults;
}

}  // namespace halcyra::testing::whole
