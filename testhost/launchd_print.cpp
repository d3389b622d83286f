/*
 * Builds the text that launchctl's print and print-disabled commands show, from state handed in by
 * the caller. Both functions only assemble a string: they read no files and leave the job and the
 * database as they were. For one job, its pid decides which lines about a live process appear and
 * its last wait status decides the exit lines; the rest comes from the job definition or is fixed
 * text.
 */
#include <sys/wait.h>

#include <cstring>

#include "launchd_job.hpp"

namespace halcyra::testhost {

// The throttle is printed as given, as the minimum runtime; the definition's optional
// throttle_interval is not consulted here, so the caller must settle its default.
std::string render_print(const Job& job, int throttle) {
  const auto& d = job.def;
  // A pid of 0 or below means no process. This one flag drives the active count, the state, the
  // pid line and the coalition blocks, so they cannot contradict each other.
  const bool running = job.pid > 0;
  const std::string uid = std::to_string(job.uid);
  std::string o = "gui/" + uid + "/" + d.label + " = {\n";
  o += "\tactive count = " + std::string(running ? "1" : "0") + "\n";
  o += "\tpath = " + job.plist_path + "\n";
  o += "\ttype = LaunchAgent\n";
  o += "\tstate = " + std::string(running ? "running" : "not running") + "\n\n";
  o += "\tprogram = " + d.program + "\n\targuments = {\n";
  for (const auto& a : d.arguments) o += "\t\t" + a + "\n";
  o += "\t}\n\n";
  // An empty path drops its whole line, so a reader never meets a key without a value.
  if (!d.working_directory.empty()) o += "\tworking directory = " + d.working_directory + "\n";
  if (!d.stdout_path.empty()) o += "\tstdout path = " + d.stdout_path + "\n";
  if (!d.stderr_path.empty()) o += "\tstderr path = " + d.stderr_path + "\n";
  o += "\tinherited environment = {\n\t\tSSH_AUTH_SOCK => /private/tmp/com.apple.launchd.testhost/Listeners\n\t}\n\n";
  o += "\tdefault environment = {\n\t\tPATH => /usr/bin:/bin:/usr/sbin:/sbin\n\t}\n\n";
  o += "\tenvironment = {\n";
  for (const auto& [k, v] : d.environment) o += "\t\t" + k + " => " + v + "\n";
  o += "\t\tXPC_SERVICE_NAME => " + d.label + "\n\t}\n\n";
  o += "\tdomain = gui/" + uid + " [100002]\n\tasid = 100002\n";
  o += "\tminimum runtime = " + std::to_string(throttle) + "\n";
  o += "\texit timeout = " + std::to_string(d.exit_timeout) + "\n";
  o += "\truns = " + std::to_string(job.runs) + "\n";
  if (running) o += "\tpid = " + std::to_string(job.pid) + "\n\timmediate reason = speculative\n";
  // The one counter fills both runs and execs: a job with runs at 3 shows 3 in each.
  o += "\tforks = 0\n\texecs = " + std::to_string(job.runs) + "\n\tinitialized = 1\n\ttrampolined = 1\n";
  o += "\tstarted suspended = 0\n\tproxy started suspended = 0\n";
  // The status is the raw wait value, so it must go through the wait macros: 256 prints exit code
  // 1, while 15 prints "Terminated: 15" as the signal. It is empty until a first end has been
  // recorded.
  if (!job.last_wait_status) {
    o += "\tlast exit code = (never exited)\n";
  } else if (WIFEXITED(*job.last_wait_status)) {
    o += "\tlast exit code = " + std::to_string(WEXITSTATUS(*job.last_wait_status)) + "\n";
  } else {
    const int sig = WTERMSIG(*job.last_wait_status);
    o += "\tlast exit code = (never exited)\n\tlast terminating signal = " + std::string(::strsignal(sig)) + ": " +
         std::to_string(sig) + "\n";
  }
  if (running) {
    // Coalition blocks carry their own nested "state": parsers must take the first one.
    o += "\n\tresource coalition = {\n\t\tID = 4711\n\t\ttype = resource\n\t\tstate = active\n\t\tactive count = 1\n";
    o += "\t\tname = " + d.label + "\n\t}\n\n\tjetsam coalition = {\n\t\tID = 4712\n\t\ttype = jetsam\n";
    o += "\t\tstate = active\n\t\tactive count = 1\n\t\tname = " + d.label + "\n\t}\n";
  }
  o += "\n\tspawn type = interactive (4)\n\tjetsam priority = 40\n";
  o += "\tjetsam memory limit (active) = (unlimited)\n\tjetsam memory limit (inactive) = (unlimited)\n";
  o += "\tjetsamproperties category = interactive\n\tjetsam thread limit = 32\n\tcpumon = default\n";
  o += "\tprobabilistic guard malloc policy = {\n\t\tactivation rate = 1/1000\n\t\tsample rate = 1/0\n\t}\n\n";
  // Words are put in front one at a time, so the last test comes out first: with both set the line
  // reads "runatload | keepalive | inferred program". KeepAlive::on_failure counts as keepalive
  // too.
  std::string props = "inferred program";
  if (d.keep_alive != KeepAlive::never) props = "keepalive | " + props;
  if (d.run_at_load) props = "runatload | " + props;
  o += "\tproperties = " + props + "\n}\n";
  return o;
}

// In the database true means disabled, in both forms. Labels come out in the order they were
// inserted, and a value that is not a boolean makes get<bool> throw.
std::string render_print_disabled(const nlohmann::ordered_json& db, bool boolean_form) {
  std::string out;
  if (boolean_form) {
    // macOS 11 and 12: no indentation, true/false, and a second block of login items.
    out = "disabled services = {\n";
    for (const auto& [label, v] : db.items()) out += "\t\"" + label + "\" => " + (v.get<bool>() ? "true" : "false") + "\n";
    out += "}\nlogin item associations = {\n}\n";
  } else {
    out = "\n\tdisabled services = {\n";
    for (const auto& [label, v] : db.items()) {
      out += "\t\t\"" + label + "\" => " + (v.get<bool>() ? "disabled" : "enabled") + "\n";
    }
    out += "\t}\n";
  }
  return out;
}

}  // namespace halcyra::testhost
