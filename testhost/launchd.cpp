// The launchd stand-in: one supervisor process per simulated host that owns the jobs of every
// gui/{uid} domain. Jobs are real processes started as their domain's user, so pids and start
// times are the kernel's own; KeepAlive jobs are restarted with launchd's throttle.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "launchd_job.hpp"
#include "launchd_protocol.hpp"

namespace halcyra::testhost {
namespace {

// Runs a single-threaded supervisor: each pass of the loop waits up to 20 ms for a connection,
// lets tick reap and restart jobs, then answers at most one request. Supervisor keeps the jobs in
// a map keyed by uid and label; handle checks the caller and passes the verb to a method that
// reads or changes that map. spawn, stop and reap move a job between running and idle, where pid 0
// means that it has no process. With one thread the map needs no lock, but while stop waits for a
// job nothing else is served. SIGTERM or SIGINT sets the flag that ends the loop, and shutdown
// then ends the remaining jobs.
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

struct Target {
  bool ok = false;
  std::uint32_t uid = 0;
  std::string label;  // empty for a domain target
};

// Accepts gui/{uid} and gui/{uid}/{label}. ok is set only at the very end, so an early return
// means a refusal: gui/501 gives uid 501 and an empty label, gui/501/a gives label a, and gui/501/
// is refused.
Target parse_target(const std::string& text) {
  Target t;
  if (!text.starts_with("gui/")) return t;
  const std::string rest = text.substr(4);
  const auto slash = rest.find('/');
  const std::string uid_text = rest.substr(0, slash);
  // At most nine digits keeps the value at or below 999999999, so stoul cannot throw and the cast
  // to 32 bits loses nothing.
  if (uid_text.empty() || uid_text.find_first_not_of("0123456789") != std::string::npos || uid_text.size() > 9) {
    return t;
  }
  t.uid = static_cast<std::uint32_t>(std::stoul(uid_text));
  if (slash != std::string::npos) {
    t.label = rest.substr(slash + 1);
    if (t.label.empty()) return t;
  }
  t.ok = true;
  return t;
}

std::string not_found(const Target& t) {
  return "Could not find service \"" + t.label + "\" in domain for user gui: " + std::to_string(t.uid) + "\n";
}

ToolResult fail(int code, std::string err) { return {code, "", std::move(err)}; }

class Supervisor {
 public:
  explicit Supervisor(const HostEnv& env) : env_(env) {}

  // The order of the checks matters. list and launchservices-open act on the caller's own domain
  // and need no target; the other verbs need a valid target and a caller who is root or the
  // target's user. bootstrap and print-disabled work on a whole domain, so they are dispatched
  // before an empty label is refused.
  ToolResult handle(const std::vector<std::string>& args, std::uint32_t caller) {
    if (args.empty()) return fail(64, "Usage: launchctl <subcommand> ... | help [subcommand]\n");
    const std::string& verb = args[0];
    if (verb == "list") return list(caller);
    if (verb == "launchservices-open" && args.size() == 3) return open_application(caller, args[1], args[2]);
    if (args.size() < 2) return fail(64, "Usage: launchctl " + verb + " <service-target>\n");
    std::vector<std::string> rest(args.begin() + 1, args.end());
    bool kill_first = false;
    if (verb == "kickstart") {
      // Flags may be joined, so -k and -kp both set kill_first, while -p alone is accepted and
      // changes nothing.
      while (!rest.empty() && rest[0].starts_with("-")) {
        if (rest[0].find('k') != std::string::npos) kill_first = true;
        rest.erase(rest.begin());
      }
      if (rest.empty()) return fail(64, "Usage: launchctl kickstart [-kp] <service-target>\n");
    }
    const Target t = parse_target(rest[0]);
    if (!t.ok) return fail(64, "Unrecognized target specifier.\n");
    if (caller != 0 && caller != t.uid) return fail(1, "Not privileged to operate on domain gui/" + std::to_string(t.uid) + "\n");
    if (verb == "bootstrap") return bootstrap(t, std::vector<std::string>(rest.begin() + 1, rest.end()), caller);
    if (verb == "print-disabled") return print_disabled(t);
    if (t.label.empty()) {
      // A domain target is valid for bootout only when a plist path follows to supply the label.
      if (verb == "bootout" && rest.size() > 1) return bootout_plist(t, rest[1]);
      return fail(64, "Unrecognized target specifier.\n");
    }
    if (verb == "print") return print(t);
    if (verb == "bootout") return bootout(t);
    if (verb == "enable" || verb == "disable") return set_disabled(t, verb == "disable");
    if (verb == "kickstart") return kickstart(t, kill_first);
    return fail(64, "Unrecognized subcommand: " + verb + "\n");
  }

  void tick() {
    // Reaping comes first so that a job found dead now, with its throttle interval already over,
    // is started again in this same tick.
    reap();
    const auto now = Clock::now();
    for (auto& [key, job] : jobs_) {
      if (job.restart_at && *job.restart_at <= now && job.pid == 0) {
        job.restart_at.reset();
        spawn(job);
      }
    }
  }

  // All process groups get SIGTERM together and share one deadline of two seconds; what is still
  // there then gets SIGKILL. The negative pid addresses a group, which works because exec_job
  // makes every job a session leader with setsid.
  void shutdown() {
    for (auto& [key, job] : jobs_) {
      if (job.pid > 0) ::kill(-job.pid, SIGTERM);
    }
    for (pid_t p : orphans_) ::kill(-p, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline && live_children() > 0) {
      // reap may still set restart_at here, but only tick acts on it and the loop that calls tick
      // has ended, so nothing is started again.
      reap();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& [key, job] : jobs_) {
      if (job.pid > 0) ::kill(-job.pid, SIGKILL);
    }
    for (pid_t p : orphans_) ::kill(-p, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
  }

 private:
  using Key = std::pair<std::uint32_t, std::string>;

  std::size_t live_children() const {
    std::size_t n = orphans_.size();
    for (const auto& [key, job] : jobs_) n += job.pid > 0 ? 1 : 0;
    return n;
  }

  // The pointer stays valid while other jobs are added or removed, because std::map nodes do not
  // move. It must not be used after this job itself is erased.
  Job* find(const Target& t) {
    auto it = jobs_.find({t.uid, t.label});
    return it == jobs_.end() ? nullptr : &it->second;
  }

  // --- disabled database: per domain, insertion ordered, persisted beside the socket -----------
  std::string disabled_path(std::uint32_t uid) const { return env_.state("launchd/disabled-gui-" + std::to_string(uid) + ".json"); }

  // Read from disk on each call, so there is no copy in memory to keep in step. A missing,
  // unparsable or non-object file counts as an empty database, in which no label is disabled.
  nlohmann::ordered_json disabled_db(std::uint32_t uid) const {
    const auto text = read_text(disabled_path(uid));
    if (!text) return nlohmann::ordered_json::object();
    auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
    return j.is_object() ? j : nlohmann::ordered_json::object();
  }

  bool is_disabled(std::uint32_t uid, const std::string& label) const {
    const auto db = disabled_db(uid);
    // db is const, so operator[] may only be used on a key that exists; contains has to come
    // first.
    return db.contains(label) && db[label].is_boolean() && db[label].get<bool>();
  }

  // Changes the database only: a running job goes on, and the flag takes effect at the next
  // bootstrap. Enabling stores false and does not remove the label, so the label remains in the
  // database that print-disabled renders.
  ToolResult set_disabled(const Target& t, bool disabled) {
    auto db = disabled_db(t.uid);
    db[t.label] = disabled;
    ::mkdir(env_.state("launchd").c_str(), 0755);
    if (!write_text(disabled_path(t.uid), db.dump(2) + "\n")) return fail(5, "Could not persist: 5: Input/output error\n");
    return {};
  }

  ToolResult print_disabled(const Target& t) {
    if (!t.label.empty()) return fail(64, "Unrecognized target specifier.\n");
    const auto db = disabled_db(t.uid);
    // The setting is matched with and without a trailing newline; another value, or none, selects
    // the other form.
    const bool boolean_form = env_.setting("launchctl-print-disabled-format").value_or("") == "boolean\n" ||
                              env_.setting("launchctl-print-disabled-format").value_or("") == "boolean";
    return {0, render_print_disabled(db, boolean_form), ""};
  }

  // --- verbs --------------------------------------------------------------------------------------
  ToolResult bootstrap(const Target& t, const std::vector<std::string>& paths, std::uint32_t caller) {
    if (!t.label.empty() || paths.empty()) return fail(64, "Usage: launchctl bootstrap <domain-target> [service-path ...]\n");
    const std::string hint = caller != 0 ? "Try re-running the command as root for richer errors.\n" : "";
    // Paths are loaded in order and the first failure ends the call, so jobs from earlier paths
    // stay loaded and running.
    for (const auto& path : paths) {
      // The mode test refuses write permission for group or others: 0644 & 022 is 0 and passes,
      // 0664 & 022 is 020 and fails.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return fail(2, "Bootstrap failed: 2: No such file or directory\n");
      // launchd refuses an agent definition that another user could have written.
      if ((st.st_uid != 0 && st.st_uid != t.uid) || (st.st_mode & 022) != 0 || !S_ISREG(st.st_mode)) {
        return fail(5, "Bootstrap failed: 5: Input/output error\n" + hint);
      }
      PlistRead read = read_job_plist(path);
      if (!read.job) return fail(read.error, "Bootstrap failed: " + std::to_string(read.error) + ": " + std::strerror(read.error) + "\n" + hint);
      const Target jt{true, t.uid, read.job->label};
      // A label already loaded in this domain fails just like a disabled one. Without this test
      // the assignment below would overwrite the existing Job and lose track of its pid.
      if (find(jt) != nullptr || is_disabled(t.uid, read.job->label)) {
        return fail(5, "Bootstrap failed: 5: Input/output error\n" + hint);
      }
      Job job;
      job.def = std::move(*read.job);
      job.uid = t.uid;
      job.plist_path = path;
      // std::move is only a cast here, so the key is still built from job.def.label before the
      // assignment moves the contents out.
      Job& stored = jobs_[{t.uid, job.def.label}] = std::move(job);
      // KeepAlive::on_failure does not start a job by itself; without RunAtLoad such a job waits
      // for kickstart.
      if (stored.def.run_at_load || stored.def.keep_alive == KeepAlive::always) spawn(stored);
    }
    return {};
  }

  // LaunchServices starts an app as a job of the opening user's domain, whose label launchd forgets
  // once the app has exited.
  ToolResult open_application(std::uint32_t caller, const std::string& executable, const std::string& identifier) {
    Job job;
    // The counter makes the label unique, so one application can be open several times: the first
    // open of com.a gives application.com.a.1, the next application.com.a.2.
    job.def.label = std::string(kApplicationPrefix) + identifier + "." + std::to_string(++opened_);
    job.def.program = executable;
    job.def.arguments = {executable};
    job.def.run_at_load = true;
    job.uid = caller;
    Job& stored = jobs_[{caller, job.def.label}] = std::move(job);
    spawn(stored);
    // spawn reports a failed pipe or fork only by leaving pid at 0. A program that could not be
    // executed does get a pid, and reap sees its exit later.
    if (stored.pid == 0) {
      jobs_.erase({caller, stored.def.label});
      return fail(1, "The application cannot be opened for an unexpected reason\n");
    }
    return {};
  }

  // The file supplies only the label, so the job removed is the one loaded under that label,
  // whichever path it came from.
  ToolResult bootout_plist(const Target& domain, const std::string& path) {
    PlistRead read = read_job_plist(path);
    if (!read.job) return fail(5, "Boot-out failed: 5: Input/output error\n");
    return bootout({true, domain.uid, read.job->label});
  }

  // Two independent settings, looked up by label, change the outcome: one leaves the process
  // running, the other leaves the job in the map. With neither, the process is stopped and the
  // entry erased.
  ToolResult bootout(const Target& t) {
    Job* job = find(t);
    if (job == nullptr) return fail(3, "Boot-out failed: 3: No such process\n");
    const bool survive = env_.setting_lists("launchd-survive-bootout", t.label);
    const bool keep = env_.setting_lists("launchd-keep-after-bootout", t.label);
    if (job->pid > 0) {
      if (survive) {
        orphans_.push_back(job->pid);  // launchd lets go of it; the process lives on
        // The pid now belongs to orphans_ alone. Left in the job too, it would be counted twice by
        // live_children, and reap would go on treating it as the job's process.
        job->pid = 0;
      } else {
        stop(*job);
      }
    }
    if (keep) {
      // A job waiting out its throttle has no process but does have a restart time; clearing that
      // keeps tick from starting it after the bootout.
      job->restart_at.reset();
      return {};
    }
    jobs_.erase({t.uid, t.label});
    return {};
  }

  // Without kill_first a running job is left alone and the call still succeeds. An idle job starts
  // at once, whatever is left of its throttle interval.
  ToolResult kickstart(const Target& t, bool kill_first) {
    Job* job = find(t);
    if (job == nullptr) return fail(113, not_found(t));
    if (job->pid > 0 && kill_first) stop(*job);
    if (job->pid == 0) {
      // A restart time left behind would make tick start the job again after this new process
      // ends, even where KeepAlive says no.
      job->restart_at.reset();
      spawn(*job);
    }
    return {};
  }

  ToolResult print(const Target& t) {
    Job* job = find(t);
    if (job == nullptr) return fail(113, "Bad request.\n" + not_found(t));
    return {0, render_print(*job, throttle(*job)), ""};
  }

  ToolResult list(std::uint32_t caller) {
    std::string out = "PID\tStatus\tLabel\n";
    for (const auto& [key, job] : jobs_) {
      // Only the caller's own domain is listed, which holds for root as well.
      if (key.first != caller) continue;
      int status = 0;
      if (job.last_wait_status) {
        // Death by signal shows as a negative number: SIGKILL gives -9, exit code 3 gives 3, and a
        // job that has not ended yet shows 0.
        status = WIFEXITED(*job.last_wait_status) ? WEXITSTATUS(*job.last_wait_status) : -WTERMSIG(*job.last_wait_status);
      }
      out += (job.pid > 0 ? std::to_string(job.pid) : std::string("-")) + "\t" + std::to_string(status) + "\t" +
             job.def.label + "\n";
    }
    return {0, out, ""};
  }

  // The plist's own interval wins, then the host setting, then 10 seconds. Text that stoi cannot
  // read throws, is caught and falls through to the 10.
  int throttle(const Job& job) const {
    if (job.def.throttle_interval) return *job.def.throttle_interval;
    if (auto s = env_.setting("launchd-throttle-seconds")) {
      try {
        return std::stoi(*s);
      } catch (...) {
      }
    }
    return 10;
  }

  // --- processes ---------------------------------------------------------------------------------
  void spawn(Job& job) {
    // A uid without a user entry still gets its job, but without HOME, USER, LOGNAME and SHELL,
    // and with the uid used as the gid.
    const auto user = env_.user_by_uid(job.uid);
    std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "XPC_SERVICE_NAME=" + job.def.label,
                                            std::string(kRootVariable) + "=" + env_.root()};
    if (user) {
      env_strings.push_back("HOME=" + user->home);
      env_strings.push_back("USER=" + user->name);
      env_strings.push_back("LOGNAME=" + user->name);
      env_strings.push_back("SHELL=/bin/sh");
    }
    for (const auto& [k, v] : job.def.environment) {
      // The job's own variables replace the defaults. The old entry is removed first, since two
      // entries of one name would leave it to the program which one it sees.
      std::erase_if(env_strings, [&](const std::string& e) { return e.starts_with(k + "="); });
      env_strings.push_back(k + "=" + v);
    }
    const std::uint32_t gid = user ? user->gid : job.uid;
    // launchd starts a job with posix_spawn, which returns once the program is executing: no one
    // ever sees the job's pid while the process is still launchd's own image. A pipe that closes on
    // exec (or on the child's exit) gives the same guarantee here.
    int exec_seen[2];
    if (::pipe2(exec_seen, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    // exec_job never returns, so everything below runs in the supervisor only.
    if (pid == 0) exec_job(job, gid, env_strings, exec_seen[1]);
    ::close(exec_seen[1]);
    if (pid < 0) {
      ::close(exec_seen[0]);
      return;
    }
    char byte;
    // Nothing is ever written to the pipe, so read returns 0 once the last write end is closed.
    // The supervisor therefore has to close its own copy before this loop, or it would wait
    // forever.
    while (::read(exec_seen[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_seen[0]);
    job.pid = pid;
    job.started = Clock::now();
    // An earlier stop leaves this flag set; clearing it puts the new process under KeepAlive
    // again.
    job.stopping = false;
    ++job.runs;
  }

  [[noreturn]] static void exec_job(const Job& job, std::uint32_t gid, const std::vector<std::string>& env_strings,
                                    int exec_seen) {
    ::setsid();
    // The signal mask survives exec, so it is emptied here to keep a job from starting with
    // inherited blocked signals.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    const gid_t groups[1] = {gid};
    // Groups, then gid, then uid: after setuid has given up root the other two would be refused.
    // The parent-death signal is set afterwards because the kernel clears it when the effective
    // ids change.
    if (::setgroups(1, groups) != 0 || ::setgid(gid) != 0 || ::setuid(job.uid) != 0) ::_exit(78);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Used after setuid, so log files are opened and created with the job user's rights. If open
    // returns fd itself there is nothing to copy, and closing it would undo the redirect.
    auto redirect = [](const std::string& path, int fd) {
      const int f = path.empty() ? ::open("/dev/null", O_RDWR) : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (f >= 0 && f != fd) {
        ::dup2(f, fd);
        ::close(f);
      }
    };
    redirect("", 0);
    redirect(job.def.stdout_path, 1);
    redirect(job.def.stderr_path, 2);
    if (::chdir(job.def.working_directory.empty() ? "/" : job.def.working_directory.c_str()) != 0) ::_exit(78);
    for (int fd = 3; fd < 1024; ++fd) {
      // The pipe's write end must stay open until exec closes it; closing it here would release
      // spawn while the child is still the supervisor's image.
      if (fd != exec_seen) ::close(fd);
    }
    // argv and envp only borrow the strings of job.def and env_strings, which stay unchanged until
    // execve. The first argument is passed as it is and may differ from the program path.
    std::vector<char*> argv;
    for (const auto& a : job.def.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(job.def.program.c_str(), argv.data(), envp.data());
    ::_exit(78);  // EX_CONFIG, as launchd reports a job it could not exec
  }

  // Ends a job's process the way launchd does: SIGTERM to its group, SIGKILL after the exit timeout.
  // The leader is reaped only after its group was killed, so the group id cannot have been reused.
  void stop(Job& job) {
    job.stopping = true;
    const pid_t pid = job.pid;
    ::kill(-pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(job.def.exit_timeout);
    while (!exited(pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(-pid, SIGKILL);  // anything the job left in its group goes with it
    int status = 0;
    ::waitpid(pid, &status, 0);
    job.pid = 0;
    job.last_wait_status = status;
    job.restart_at.reset();
  }

  // WNOWAIT leaves the ended child unreaped, which keeps its pid and group id reserved until the
  // caller has signalled the group. A failing waitid also counts as exited, so a wait on a pid
  // that is no longer a child ends.
  static bool exited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
  }

  // A job whose main process ended loses the rest of its process group, as launchd does unless a job
  // abandons its group; then KeepAlive decides about a restart.
  void reap() {
    for (auto& [key, job] : jobs_) {
      if (job.pid <= 0 || !exited(job.pid)) continue;
      ::kill(-job.pid, SIGKILL);
      int status = 0;
      ::waitpid(job.pid, &status, 0);
      job.pid = 0;
      job.last_wait_status = status;
      // Death by signal counts as a failure, as does a nonzero exit code.
      const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
      const bool again = !job.stopping && (job.def.keep_alive == KeepAlive::always ||
                                           (job.def.keep_alive == KeepAlive::on_failure && failed));
      // The interval is counted from the start, not the exit: with a throttle of 10, a job that
      // ran for 3 seconds waits 7 more, and one that ran for a minute is due at once.
      if (again) job.restart_at = std::max(Clock::now(), job.started + std::chrono::seconds(throttle(job)));
    }
    // Kept out of the loop above, where erasing the current entry would invalidate the iterator in
    // use.
    std::erase_if(jobs_, [](const auto& kv) {
      return kv.second.pid == 0 && !kv.second.restart_at && kv.first.second.starts_with(kApplicationPrefix);
    });
    // Processes launchd let go of, and orphans handed to the supervisor as the subreaper.
    std::vector<pid_t> running;
    for (const auto& [key, job] : jobs_) {
      if (job.pid > 0) running.push_back(job.pid);
    }
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
      // This job ended after the first loop had passed it, and its status must reach
      // last_wait_status. Returning is needed because WNOWAIT could report the same child again on
      // another round.
      if (std::find(running.begin(), running.end(), info.si_pid) != running.end()) return;  // next tick
      ::waitpid(info.si_pid, nullptr, 0);
      // For an adopted process that was never in orphans_ this erases nothing.
      std::erase(orphans_, info.si_pid);
    }
  }

  static constexpr std::string_view kApplicationPrefix = "application.";

  // Held by reference, so the HostEnv must outlive the supervisor.
  const HostEnv& env_;
  // Ordered by uid and then label, which is also the order in which list prints.
  std::map<Key, Job> jobs_;
  unsigned opened_ = 0;
  // Processes that bootout let live; shutdown still ends them.
  std::vector<pid_t> orphans_;
};

// The 2000 ms limit applies to each wait for data, not to the whole request. Input that ends
// without a newline is still parsed. On false, args may already hold some of the strings.
bool read_request(int fd, std::vector<std::string>& args) {
  std::string text;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (text.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 2000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("argv") || !j["argv"].is_array()) return false;
  for (const auto& a : j["argv"]) {
    if (!a.is_string()) return false;
    args.push_back(a.get<std::string>());
  }
  return true;
}

}  // namespace

int run_launchd(const HostEnv& env) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // SIGPIPE is ignored below, so answering a client that has hung up fails with an error and does
  // not end the supervisor.
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::mkdir(env.state("launchd").c_str(), 0755);

  const std::string path = launchd_socket_path(env);
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (listener < 0 || path.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const std::string tmp_path = path + ".new";
  ::unlink(tmp_path.c_str());
  sockaddr_un tmp_addr = addr;
  std::memcpy(tmp_addr.sun_path, tmp_path.c_str(), tmp_path.size() + 1);
  // Bound under a temporary name and renamed, so that the socket appears only once it listens.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&tmp_addr), sizeof tmp_addr) != 0 || ::listen(listener, 64) != 0 ||
      ::chmod(tmp_path.c_str(), 0777) != 0 || ::rename(tmp_path.c_str(), path.c_str()) != 0) {
    return 1;
  }

  Supervisor sup(env);
  while (!g_stop) {
    pollfd p{listener, POLLIN, 0};
    // The timeout bounds how late an exit or a due restart is noticed while no client connects.
    const int ready = ::poll(&p, 1, 20);
    sup.tick();
    if (ready <= 0) continue;
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    std::vector<std::string> args;
    ToolResult r{64, "", "launchctl: malformed request\n"};
    // The uid comes from the kernel's record of the peer, not from the request, and handle bases
    // its permission check on it. If either step fails, the prepared exit code 64 is sent.
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && read_request(conn, args)) {
      r = sup.handle(args, cred.uid);
    }
    // The replace handler substitutes invalid UTF-8, which would otherwise make dump throw and end
    // the loop.
    write_out(conn, nlohmann::json({{"exit", r.exit}, {"stdout", r.out}, {"stderr", r.err}})
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    ::close(conn);
  }
  sup.shutdown();
  ::unlink(path.c_str());
  return 0;
}

}  // namespace halcyra::testhost
