/*
 * Stands up a simulated Mac as a directory tree under a temporary root and runs programs against
 * it. The constructor builds the tree, adds the console user and starts a launchd supervisor; the
 * destructor stops the supervisor and fails the test if processes of the host live on. State files
 * below /.testhost carry users, console, profile and scenarios to the other processes, and a call
 * log comes back the same way. A process is tied to its host by an environment entry that holds
 * the root, which is how leaks are found and how power_off knows what to kill before boot starts
 * the host again.
 */
#include "support/simulated_host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace halcyra::testing {
namespace {

// Set for the installer and for the supervisor, and inherited by their children unless those
// replace their environment; processes_of_host searches for it.
constexpr const char* kRootVariable = "HALCYRA_TESTHOST_ROOT";

// Host paths of the stand-in tools, all links to the one multi-call binary.
constexpr const char* kToolPaths[] = {
    "/bin/launchctl",   "/usr/bin/sudo",   "/usr/bin/env",   "/usr/sbin/scutil", "/usr/bin/dscl",
    "/usr/bin/codesign", "/usr/sbin/spctl", "/usr/bin/syspolicy_check", "/usr/bin/xcrun", "/usr/bin/plutil",
    "/usr/bin/ditto",   "/usr/sbin/lsof",  "/usr/bin/open",
};

// Turns a failed step into an exception with errno's text, so a broken setup stops the test at
// once.
void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("simulated host: " + what + ": " + std::strerror(errno));
}

// Accepts a directory that exists and sets its owner and mode again. The chmod is needed because
// mkdir applies the umask: 01777 under umask 022 would come out as 01755.
void make_dir(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) must(false, "mkdir " + path);
  must(::chown(path.c_str(), uid, gid) == 0, "chown " + path);
  must(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void write_state(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A stream creates its file under the umask, so modes such as 0666 have to be set afterwards.
  must(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

// Rewinds first, because a child that wrote through a duplicate of the descriptor shares its
// offset and leaves it at the end. A read error other than EINTR ends the loop and returns what
// was read so far.
std::string read_all(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The file loses its name at once and vanishes with its last descriptor. Unlike a pipe, it lets a
// child write more than a pipe buffer holds although nobody reads until the child has ended.
int unlinked_temp() {
  char name[] = "/tmp/halcyra-host-run-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd >= 0) ::unlink(name);
  return fd;
}

// Whether a child has ended, without reaping it: while it is a zombie its pid, and so its process
// group id, cannot be reused, so killing the group stays safe.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  // With WNOHANG, si_pid stays 0 while the child runs, and WNOWAIT leaves a finished child as a
  // zombie. A waitid error counts as ended, so that waiting loops stop.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

}  // namespace

// Runs argv[0] as a path, without a PATH search, in a process group of its own, and returns once
// it has ended or the time limit has passed. The status is the exit code, or -1 after a signal or
// a timeout; out and err then still hold what was written before.
HostRun run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::string_view stdin_text, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                    int time_limit_seconds) {
  HostRun run;
  const int in = unlinked_temp();
  const int out = unlinked_temp();
  const int err = unlinked_temp();
  if (in < 0 || out < 0 || err < 0) return run;
  if (::write(in, stdin_text.data(), stdin_text.size()) != static_cast<ssize_t>(stdin_text.size())) return run;
  ::lseek(in, 0, SEEK_SET);
  // The null-terminated arrays execve wants are built before the fork, so the child allocates
  // nothing; in a process with threads, another thread could have held the allocator's lock at the
  // fork.
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<char*> e;
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const pid_t pid = ::fork();
  // Child and parent both call setpgid, so the group exists before either relies on it, whichever
  // runs first.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Groups must change before the uid, because an ordinary user may no longer change them. The
    // supplementary list shrinks to this one gid, so none of the test process's groups carry over.
    if (gid) {
      const gid_t groups[1] = {*gid};
      if (::setgroups(1, groups) != 0 || ::setgid(*gid) != 0) ::_exit(126);
    }
    // Exit code 126 stands for a failed change of identity and 127 for a failed exec; the caller
    // sees both as ordinary statuses.
    if (uid && ::setuid(*uid) != 0) ::_exit(126);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
  while (!child_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      run.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(-pid, SIGKILL);  // nothing the run started in its group outlives it
  // Reaping comes after the group kill, since it frees the pid for reuse. After a timeout this
  // waits for the child that was just killed.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A run that reached the limit reports -1 even if it exited by itself just before the kill.
  run.status = WIFEXITED(status) && !run.timed_out ? WEXITSTATUS(status) : -1;
  run.out = read_all(out);
  run.err = read_all(err);
  ::close(in);
  ::close(out);
  ::close(err);
  return run;
}

// Looks through /proc for processes whose environment names this root. That environment is the one
// given at exec, so a later setenv in the process does not show. A process whose environ cannot be
// opened is skipped.
std::vector<pid_t> processes_of_host(const std::string& root) {
  std::vector<pid_t> found;
  const std::string needle = std::string(kRootVariable) + "=" + root;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    // Only the all-digit names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open(("/proc/" + name + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const std::string environ_text = read_all(fd);
    ::close(fd);
    std::size_t start = 0;
    while (start < environ_text.size()) {
      const auto end = environ_text.find('\0', start);
      const std::string entry = environ_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // The whole entry must match, so the host at /tmp/a does not claim a process of the host at
      // /tmp/ab.
      if (entry == needle) {
        // A zombie has finished already; only live processes count as leaked.
        std::ifstream stat("/proc/" + name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The command name stands in parentheses and may contain spaces or parentheses itself, so
        // the state is found from the last one: in "12 (a) b) Z 1" it is the Z two characters
        // further on.
        const auto close_paren = text.rfind(')');
        if (close_paren == std::string::npos || close_paren + 2 >= text.size() || text[close_paren + 2] != 'Z') {
          found.push_back(static_cast<pid_t>(std::stol(name)));
        }
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  ::closedir(d);
  return found;
}

// HALCYRA_TESTHOST_TOOLS names another build's stand-in: the sanitizer tree runs its tests against
// the plain tree's, so that each of the thousands of tool runs is not a sanitized debug start-up.
// The code under test stays sanitized; the stand-in is only the simulated Mac around it.
std::string SimulatedHost::testhost_binary() {
  // Only an absolute path is taken from the variable; otherwise this build's own binary is used.
  if (const char* tools = std::getenv("HALCYRA_TESTHOST_TOOLS"); tools != nullptr && tools[0] == '/') return tools;
  return binary_path("testhost/halcyra-testhost");
}

HostProfile HostProfile::current() {
  HostProfile p;
  // An unset or empty variable leaves the default version in place.
  if (const char* v = std::getenv("HALCYRA_TESTHOST_MACOS"); v != nullptr && *v != '\0') p.macos = std::atoi(v);
  return p;
}

// launchd starts last, on a finished tree. If it fails to start, the destructor does not run,
// which is why start_launchd ends its own child before it throws.
SimulatedHost::SimulatedHost(HostUser console, HostProfile profile)
    : console_(std::move(console)), profile_(profile) {
  build_tree();
  add_user(console_);
  set_console(console_);
  start_launchd();
}

// The supervisor goes first because its jobs end with it; only what survives that is reported as
// leaked.
SimulatedHost::~SimulatedHost() {
  stop_launchd();
  end_leaked_processes();
}

void SimulatedHost::build_tree() {
  // The temporary directory is private to root; the users of the host must reach their homes.
  make_dir(root(), 0755);
  for (const char* dir : {"/bin", "/usr", "/usr/bin", "/usr/sbin", "/dev", "/Users", "/private", "/private/var", "/tmp"}) {
    make_dir(path(dir), 0755);
  }
  make_dir(path("/Applications"), 0775, 0, 80);
  make_dir(path("/private/var/tmp"), 01777);
  make_dir(path("/.testhost"), 0755);
  make_dir(path("/.testhost/scenario"), 0755);
  make_dir(path("/.testhost/launchd"), 0755);
  make_dir(path("/.testhost/desktop-instances"), 01777);
  // Mode 0666 lets tools that run as a user of the host write here, not just those that run as
  // root.
  write_state(path("/.testhost/calls.log"), "", 0666);
  write_state(path("/.testhost/profile.json"),
              nlohmann::json({{"macos", profile_.macos}, {"developer_tools", profile_.developer_tools}}).dump() + "\n");
  // Written as an ordinary scenario file, so clear_scenario removes this preset too.
  if (profile_.macos <= 12) scenario("launchctl-print-disabled-format", "boolean");
  // macOS 11 ships libcurl 7.64.1, older than any this machine has: the host carries a stand-in of it
  // at the Mac's path, which the program then loads (testhost/libcurl/).
  if (profile_.macos == 11) {
    make_dir(path("/usr/lib"), 0755);
    const std::string curl = binary_path("testhost/libhalcyra-testhost-libcurl-7.64.1.so");
    must(::symlink(curl.c_str(), path("/usr/lib/libcurl.4.dylib").c_str()) == 0, "link the host's libcurl");
  }
  const std::string binary = testhost_binary();
  for (const char* tool : kToolPaths) {
    // Hosts before macOS 14 lack this tool, so a program that looks for it there must find
    // nothing.
    if (std::string_view(tool) == "/usr/bin/syspolicy_check" && profile_.macos < 14) continue;
    must(::symlink(binary.c_str(), path(tool).c_str()) == 0, std::string("link ") + tool);
  }
}

// Linux keeps ordinary attributes under a user. prefix, which is stripped here:
// user.com.apple.quarantine comes back as com.apple.quarantine. Attributes are read from a
// symbolic link itself, not from its target.
std::map<std::string, std::string> SimulatedHost::xattrs(const std::string& file) {
  std::map<std::string, std::string> out;
  // 64 KiB is the Linux limit both for a list of names and for one value, so these buffers are
  // large enough.
  std::string names(65536, '\0');
  const ssize_t n = ::llistxattr(file.c_str(), names.data(), names.size());
  // The list is a run of NUL-terminated names, and each step moves past one name and its
  // terminator. An error gives n = -1 and so an empty map.
  for (std::size_t pos = 0; n > 0 && pos < static_cast<std::size_t>(n);) {
    const std::string name = names.c_str() + pos;
    pos += name.size() + 1;
    if (!name.starts_with("user.")) continue;
    std::string value(65536, '\0');
    const ssize_t got = ::lgetxattr(file.c_str(), name.c_str(), value.data(), value.size());
    if (got >= 0) out[name.substr(5)] = value.substr(0, static_cast<std::size_t>(got));
  }
  return out;
}

// Marks the directory and what lies below it. top has to be a directory, since the iterator throws
// on anything else.
void SimulatedHost::mark_downloaded(const std::string& top) const {
  const auto mark = [&](const std::string& p) {
    const std::string quarantine = "0083;6579a2b1;Safari;7D2C4B8E-1F0A-4E51-9C55-3B9E8F1A2D44";
    must(::lsetxattr(p.c_str(), "user.com.apple.quarantine", quarantine.data(), quarantine.size(), 0) == 0,
         "set quarantine on " + p);
    if (profile_.macos >= 13) {
      // The explicit length of 11 keeps the zero byte in the middle, where a plain C string would
      // end.
      const std::string provenance("\x01\x02\x00\x5a\x1f\x33\x90\x6e\x21\xc4\x07", 11);
      must(::lsetxattr(p.c_str(), "user.com.apple.provenance", provenance.data(), provenance.size(), 0) == 0,
           "set provenance on " + p);
    }
  };
  mark(top);
  for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
    // Linux refuses user attributes on symbolic links, so marking one would throw.
    if (!e.is_symlink()) mark(e.path());
  }
}

void SimulatedHost::write_users() {
  nlohmann::json users = nlohmann::json::array();
  for (const auto& u : users_) {
    users.push_back({{"name", u.name}, {"uid", u.uid}, {"gid", u.gid}, {"home", home(u.name)}, {"aliases", u.aliases}});
  }
  write_state(path("/.testhost/users.json"), users.dump(2) + "\n");
}

// A user with a known name replaces the earlier entry, so a test can change a uid or aliases; the
// existing home is then given to the new ids. The users file is rewritten whole from users_.
void SimulatedHost::add_user(const HostUser& user) {
  std::erase_if(users_, [&](const HostUser& u) { return u.name == user.name; });
  users_.push_back(user);
  make_dir(home(user.name), 0750, user.uid, user.gid);
  write_users();
}

void SimulatedHost::set_proxy(const nlohmann::ordered_json& settings) {
  write_state(path("/.testhost/proxy.json"), settings.dump(2) + "\n");
}

// Records the user in the state file and as owner of /dev/console. console_ stays as it was, so
// run_installer and launchctl_as_console go on using the user given to the constructor. Without
// sessions, one finished login on the console is written.
void SimulatedHost::set_console(const HostUser& user, std::optional<nlohmann::json> sessions) {
  nlohmann::json c = {{"name", user.name}, {"uid", user.uid}, {"gid", user.gid}};
  c["sessions"] = sessions ? *sessions
                           : nlohmann::json::array({{{"username", user.name},
                                                     {"uid", user.uid},
                                                     {"gid", user.gid},
                                                     {"on_console", true},
                                                     {"login_done", true}}});
  write_state(path("/.testhost/console.json"), c.dump(2) + "\n");
  const std::string console = path("/dev/console");
  ::unlink(console.c_str());
  // mknod fails on an existing path, hence the unlink before it, which lets this be called
  // repeatedly. Making a device node needs root.
  must(::mknod(console.c_str(), S_IFCHR | 0600, ::makedev(5, 1)) == 0, "mknod /dev/console");
  must(::chown(console.c_str(), user.uid, user.gid) == 0, "chown /dev/console");
}

void SimulatedHost::scenario(std::string_view name, std::string_view text) {
  write_state(path("/.testhost/scenario/" + std::string(name)), std::string(text));
}

// Removes the setting and the .calls file that misbehave_calls puts beside it; a missing file is
// no error.
void SimulatedHost::clear_scenario(std::string_view name) {
  ::unlink(path("/.testhost/scenario/" + std::string(name)).c_str());
  ::unlink(path("/.testhost/scenario/" + std::string(name) + ".calls").c_str());
}

// The setting stays until it is cleared or another scenario of the same name overwrites it.
void SimulatedHost::misbehave(std::string_view tool_verb, int exit, std::string_view out, std::string_view err,
                              bool hang) {
  const nlohmann::json j = {{"exit", exit}, {"stdout", out}, {"stderr", err}, {"hang", hang}};
  scenario(tool_verb, j.dump());
}

void SimulatedHost::misbehave_calls(std::string_view tool_verb, unsigned skip, unsigned times, int exit,
                                    std::string_view out, std::string_view err) {
  // Emptied before the scenario is written, so that a tool never meets the new setting together
  // with the old file's contents.
  write_state(path("/.testhost/scenario/" + std::string(tool_verb) + ".calls"), "", 0666);
  const nlohmann::json j = {{"exit", exit}, {"stdout", out}, {"stderr", err}, {"skip", skip}, {"times", times}};
  scenario(tool_verb, j.dump());
}

// Runs the core binary under the test's own ids with a small fixed environment, so variables of
// the test process do not reach it unless passed in env.
HostRun SimulatedHost::run_installer(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                     int time_limit_seconds) const {
  std::vector<std::string> argv = {binary_path("testhost/halcyra-testhost-core")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> e = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C", std::string(kRootVariable) + "=" + root()};
  bool has_home = false;
  // HOME falls back to the console user's home only if the caller gives none, so this default
  // never makes a second HOME entry.
  for (const auto& entry : env) has_home = has_home || entry.starts_with("HOME=");
  if (!has_home) e.push_back("HOME=" + home(console_.name));
  e.insert(e.end(), env.begin(), env.end());
  return run_process(argv, e, {}, std::nullopt, std::nullopt, time_limit_seconds);
}

// Starts the tool through its link inside the tree. The root variable is not passed, so
// processes_of_host does not find this process itself; run_process ends its group instead.
HostRun SimulatedHost::tool(std::string_view host_path, const std::vector<std::string>& args,
                            std::optional<std::uint32_t> uid, std::string_view stdin_text) const {
  std::vector<std::string> argv = {path(host_path)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::optional<std::uint32_t> gid;
  if (uid) {
    // A uid that belongs to a host user brings that user's gid: uid 501 with gid 20 runs as 501
    // and 20. An unknown uid serves as its own gid.
    gid = *uid;
    for (const auto& u : users_) {
      if (u.uid == *uid) gid = u.gid;
    }
  }
  // The environment the product gives every host command.
  return run_process(argv, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"}, stdin_text, uid, gid);
}

// Enters the user's session and then takes on the user's identity. For ann with uid 501 and the
// argument list, the command is launchctl asuser 501 /usr/bin/sudo -H -u ann -- /bin/launchctl
// list.
HostRun SimulatedHost::launchctl_as_console(const std::vector<std::string>& args) const {
  std::vector<std::string> a = {"asuser", std::to_string(console_.uid), "/usr/bin/sudo", "-H", "-u", console_.name,
                                "--", "/bin/launchctl"};
  a.insert(a.end(), args.begin(), args.end());
  return tool("/bin/launchctl", a);
}

std::vector<nlohmann::json> SimulatedHost::calls() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(path("/.testhost/calls.log"));
  for (std::string line; std::getline(in, line);) {
    // The false turns off parse exceptions, so a line that is not complete JSON is dropped and
    // does not fail the test.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Forks the supervisor and returns once its socket exists, which is taken as the sign that it is
// up. If it ends early or the socket does not appear, it is reaped and an exception is thrown.
void SimulatedHost::start_launchd() {
  const std::string binary = testhost_binary();
  const std::string env_entry = std::string(kRootVariable) + "=" + root();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Input and output go to /dev/null, but stderr stays the test's own, so the supervisor's
    // errors show in the test output.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>("launchd"), const_cast<char*>(root().c_str()),
                    nullptr};
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>(env_entry.c_str()), nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  must(pid > 0, "fork launchd");
  ::setpgid(pid, pid);
  // Stored before the wait, so that stop_launchd can end the child if the start fails.
  launchd_pid_ = pid;
  const std::string socket = path("/.testhost/launchd.sock");
  // 3000 rounds of 10 ms give it at least 30 seconds.
  for (int i = 0; i < 3000; ++i) {  // a loaded CI machine may take a while to start it
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0) return;
    if (child_ended(pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop_launchd();
  throw std::runtime_error("simulated host: the launchd supervisor did not start");
}

void SimulatedHost::stop_launchd() {
  // Makes a second call do nothing, such as the destructor's after power_off.
  if (launchd_pid_ <= 0) return;
  ::kill(launchd_pid_, SIGTERM);
  // After SIGTERM the supervisor has up to 5 seconds to shut down by itself; then its whole group
  // is killed. It is reaped last, so the pid is still its own when the group is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!child_ended(launchd_pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-launchd_pid_, SIGKILL);
  ::waitpid(launchd_pid_, nullptr, 0);
  launchd_pid_ = -1;
}

// Starts only the supervisor; unlike boot, it does not load the user's launch agents.
void SimulatedHost::restart_launchd() {
  stop_launchd();
  start_launchd();
}

// power_off reads this log and deletes it, so it has to be opened again to record up to a further
// cut.
void SimulatedHost::open_power_log() const {
  const std::string log = path("/.testhost/" + std::string(testhost::power_log::kLogLeaf));
  write_state(log, "", 0666);  // agentd and the Desktop run as the console user
  must(::chmod(log.c_str(), 0666) == 0, "chmod " + log);
}

// Imitates a power cut: kills the host's processes, stops the supervisor, waits until the killed
// pids are gone and returns the records of the power log. The files of the tree stay as they are,
// apart from the socket and the log, so that boot can start from them.
std::vector<testhost::power_log::Record> SimulatedHost::power_off() {
  // What the processes do from here on is after the cut and lost with it, so they may end in any
  // order. Every process is then reaped, not left a zombie whose pid and start time a later
  // run could still read as the process before the cut: after a real boot no such process exists.
  std::vector<pid_t> ended;
  // One pass is not enough, as a process may fork just before it is killed. The search repeats up
  // to 500 times, 2 ms apart, until nothing is left.
  for (int i = 0; i < 500; ++i) {
    std::vector<pid_t> left = processes_of_host(root());
    // The supervisor carries the root variable too, but must outlive the others because it reaps
    // them.
    std::erase(left, launchd_pid_);
    if (left.empty()) break;
    for (const pid_t p : left) ::kill(p, SIGKILL);
    ended.insert(ended.end(), left.begin(), left.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop_launchd();  // reaps its jobs and the orphans it holds as their subreaper
  // One deadline of 30 seconds holds for all pids together, not for each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const pid_t p : ended) {
    // Signal 0 only asks whether the pid exists. A zombie still does, so the loop waits for the
    // reaping and not just for the death.
    while (::kill(p, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    must(::kill(p, 0) != 0, "reap process " + std::to_string(p) + " of the host");
  }
  must(processes_of_host(root()).empty(), "end every process of the host");
  ::unlink(path("/.testhost/launchd.sock").c_str());
  // With the socket removed, the next start_launchd waits for a fresh one and does not take this
  // one for a running supervisor.
  const std::string log = path("/.testhost/" + std::string(testhost::power_log::kLogLeaf));
  std::vector<testhost::power_log::Record> records = testhost::power_log::read(log);
  ::unlink(log.c_str());
  return records;
}

// Starts the host again after power_off and loads the launch agents found in the console user's
// home, as a login would.
void SimulatedHost::boot() {
  start_launchd();
  const std::string agents = home(console_.name) + "/Library/LaunchAgents";
  std::vector<std::string> plists;
  std::error_code ec;
  // With an error code, a missing directory yields no entries, so a host without agents boots as
  // well.
  for (const auto& e : std::filesystem::directory_iterator(agents, ec)) {
    if (e.path().extension() == ".plist") plists.push_back(e.path().string());
  }
  // Directory order is arbitrary; sorting makes the agents load in the same order each time.
  std::sort(plists.begin(), plists.end());
  for (const auto& plist : plists) launchctl_as_console({"bootstrap", "gui/" + std::to_string(console_.uid), plist});
}

void SimulatedHost::end_leaked_processes() {
  // Jobs die with the supervisor (parent-death signal); give the kernel a moment to deliver it.
  std::vector<pid_t> leaked;
  for (int i = 0; i < 100; ++i) {
    leaked = processes_of_host(root());
    if (leaked.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string list;
  for (pid_t p : leaked) {
    list += " " + std::to_string(p);
    ::kill(p, SIGKILL);
  }
  // Reports a test failure and does not throw, because this runs in the destructor, where an
  // exception would end the program.
  ADD_FAILURE() << "the simulated host leaked processes:" << list;
}

// Parent directories made here keep the test process's owner. Where the user must own them, call
// user_dirs first.
void SimulatedHost::user_file(const std::string& file, std::string_view bytes, mode_t mode) const {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  write_file(file, bytes, mode);
  must(::chown(file.c_str(), console_.uid, console_.gid) == 0, "chown " + file);
  must(::chmod(file.c_str(), mode) == 0, "chmod " + file);
}

// Only the last part of each path is given to the user, so parents are listed too: .local and then
// .local/bin.
void SimulatedHost::user_dirs(const std::vector<std::string>& relative_to_home) const {
  for (const auto& r : relative_to_home) {
    const std::string d = home(console_.name) + "/" + r;
    std::filesystem::create_directories(d);
    must(::chown(d.c_str(), console_.uid, console_.gid) == 0, "chown " + d);
    must(::chmod(d.c_str(), 0700) == 0, "chmod " + d);
  }
}

// Plants the files of an existing install in the console user's home and returns its paths and
// roster for later comparison. Nothing is started here; boot would load the plist, since it lies
// in Library/LaunchAgents.
AdoptedWispMac plant_adopted_wisp(const SimulatedHost& host, std::string_view agentd_bytes,
                                  const nlohmann::ordered_json& record_members) {
  const std::string home = host.home(host.console_user().name);
  AdoptedWispMac mac;
  mac.agentd = home + "/.local/bin/halcyra-agentd";
  mac.plist = home + "/Library/LaunchAgents/ai.halcyra.agentd.plist";
  host.user_dirs({".local", ".local/bin", ".halcyra", "Library", "Library/LaunchAgents", ".halcyra/wisps",
                  ".halcyra/wisps/w1"});
  host.user_file(mac.agentd, agentd_bytes, 0755);
  nlohmann::ordered_json record = {{"wisp_id", "w1"},
                                   {"display_name", "Work"},
                                   {"data_dir", home + "/.halcyra/wisps/w1"},
                                   {"ipc_transport", "uds"},
                                   {"ipc_endpoint", home + "/.halcyra/wisps/w1/agentd.sock"},
                                   {"service_managed", true}};
  // A key that exists is replaced and a new one is added, so passing only display_name changes
  // that and keeps the other defaults.
  for (const auto& [key, value] : record_members.items()) record[key] = value;
  mac.roster = {{"schema_version", 2}, {"default_wisp", "w1"}, {"wisps", nlohmann::ordered_json::array({record})}};
  host.user_file(home + "/.halcyra/wisps.json", mac.roster.dump(2), 0600);
  host.user_file(home + "/.halcyra/legacy-runtime.json",
                 R"({"adopted_by_runtime":{"runtime_kind":"wisp","runtime_id":"w1"}})", 0600);
  host.user_file(mac.plist,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                 "<key>Label</key><string>ai.halcyra.agentd</string>\n"
                 "<key>ProgramArguments</key><array><string>" + mac.agentd + "</string><string>serve</string></array>\n"
                 "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n</dict></plist>\n",
                 0644);
  return mac;
}

}  // namespace halcyra::testing
