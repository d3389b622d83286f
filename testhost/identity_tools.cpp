// launchctl (the client side), sudo, env, scutil and dscl: the tools through which the product finds
// the console user and acts in that user's launchd domain.
#include <grp.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <iterator>

#include "launchd_protocol.hpp"
#include "tools.hpp"

// The process's own environment, which POSIX leaves to the program to declare. exec_command passes
// it on when it gets no list, and env_main starts from a copy of it.
extern char** environ;

namespace halcyra::testhost {

// Never returns: either the new program replaces this process or the process exits. Callers such
// as sudo_main therefore end with this call. With envp the program gets exactly those "NAME=value"
// strings, with nullptr the caller's own environment.
void exec_command(const HostEnv& env, const Args& args, const std::vector<std::string>* envp) {
  if (args.empty()) ::_exit(1);
  // The mapped path also becomes argv[0], so that a stand-in run this way finds its host.
  const std::string program = env.map_command(args[0]);
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  // Starts at 1 because the mapped program path already fills the first place.
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  std::vector<char*> e;
  if (envp != nullptr) {
    for (const auto& s : *envp) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
  }
  ::execve(program.c_str(), argv.data(), envp != nullptr ? e.data() : environ);
  // Saved at once, since the write below could change it. The exit codes follow the shell's
  // convention: 127 for a command that was not found, 126 for one that could not be run. The
  // message names the command as the caller wrote it, not the mapped path.
  const int err = errno;
  write_out(2, args[0] + ": " + std::strerror(err) + "\n");
  ::_exit(err == ENOENT ? 127 : 126);
}

// Handles asuser in this process, because the caller's own process has to become the program. The
// other verbs are passed with all their arguments to launchd_request, whose output and exit status
// are handed on unchanged.
int launchctl_main(const HostEnv& env, const Args& args) {
  // Without arguments the verb is empty, so only the general "launchctl" setting can apply.
  const std::string verb = args.empty() ? "" : args[0];
  if (auto m = misbehaviour(env, "launchctl", verb)) return play(*m);
  if (verb == "asuser") {
    if (args.size() < 3) {
      write_out(2, "Usage: launchctl asuser <UID> <program> [arguments ...]\n");
      return 64;
    }
    if (::geteuid() != 0) {
      write_out(2, "Could not switch to audit session: 1: Operation not permitted\n");
      return 1;
    }
    // The command starts after the verb and the UID. It keeps this process's ids and environment,
    // which is why callers that need the user's own ids add sudo to the command. Control does not
    // come back here, so the request below is never made for asuser.
    exec_command(env, Args(args.begin() + 2, args.end()), nullptr);
  }
  const ToolResult r = launchd_request(env, args);
  write_out(1, r.out);
  write_out(2, r.err);
  return r.exit;
}

// Works in a fixed order: parse the options, require root, look up the user, build the
// environment, give up root, run the command. The environment has to be built before the ids
// change, because SUDO_UID and SUDO_GID record the caller's.
int sudo_main(const HostEnv& env, const Args& args) {
  std::string user;
  bool set_home = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--") {
      ++i;
      break;
    }
    if (args[i] == "-H") {
      set_home = true;
    } else if (args[i] == "-u" && i + 1 < args.size()) {
      // Takes the next argument as the user name. A "-u" at the very end has no value and falls
      // through to the unsupported option message.
      user = args[++i];
    } else if (!args[i].starts_with("-")) {
      // The first argument without a dash starts the command, so options that follow it belong to
      // the command and are not read here.
      break;
    } else {
      write_out(2, "sudo: unsupported option " + args[i] + "\n");
      return 1;
    }
  }
  // Reached when only options were given, and also when nothing follows "--".
  if (i >= args.size()) {
    write_out(2, "usage: sudo -H -u user -- command\n");
    return 1;
  }
  // There is no password prompt in the simulation, so a caller that is not already root is turned
  // away, as sudo does when it cannot ask.
  if (::geteuid() != 0) {
    write_out(2, "sudo: a password is required\n");
    return 1;
  }
  // Without -u the command runs as root, and the user database must then have an entry of that
  // name.
  const auto u = env.user_by_name(user.empty() ? std::string("root") : user);
  if (!u) {
    write_out(2, "sudo: unknown user " + user + "\n");
    return 1;
  }
  // sudo's env_reset: only a small, fixed environment reaches the command.
  std::vector<std::string> e;
  for (const char* keep : {"PATH", "LC_ALL", "TERM"}) {
    // A variable the caller does not have is left out, not passed on as empty.
    if (const char* v = std::getenv(keep)) e.push_back(std::string(keep) + "=" + v);
  }
  const char* caller_home = std::getenv("HOME");
  // Only -H gives the command the target user's home; otherwise it keeps the caller's, or "/" when
  // the caller has none.
  e.push_back("HOME=" + (set_home ? u->home : std::string(caller_home ? caller_home : "/")));
  e.push_back("USER=" + u->name);
  e.push_back("LOGNAME=" + u->name);
  e.push_back("SHELL=/bin/sh");
  e.push_back("SUDO_USER=root");
  e.push_back("SUDO_UID=" + std::to_string(::getuid()));
  e.push_back("SUDO_GID=" + std::to_string(::getgid()));
  // Lets a program outside the root still find this host: discover falls back to this variable
  // when the program's path leads nowhere.
  e.push_back(std::string(kRootVariable) + "=" + env.root());
  const gid_t groups[1] = {u->gid};
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  // The single-entry list also replaces root's supplementary groups, which the command would
  // otherwise inherit.
  if (::setgroups(1, groups) != 0 || ::setgid(u->gid) != 0 || ::setuid(u->uid) != 0) {
    write_out(2, "sudo: unable to change to runas uid\n");
    return 1;
  }
  exec_command(env, Args(args.begin() + static_cast<long>(i), args.end()), &e);
}

// Applies the leading NAME=value arguments to a copy of the environment, then runs the command or,
// without one, prints the result. For "A=1 B=2 prog x" the loop stops at index 2 and "prog x" is
// run.
int env_main(const HostEnv& env, const Args& args) {
  std::vector<std::string> e;
  for (char** p = environ; *p != nullptr; ++p) e.emplace_back(*p);
  std::size_t i = 0;
  for (; i < args.size() && args[i].find('=') != std::string::npos && !args[i].starts_with("-"); ++i) {
    // The name keeps its equals sign, so setting "PATH=" removes the old PATH but not a variable
    // such as "PATHEXT". Removing first also means that a repeated name ends up with its last
    // value.
    const std::string name = args[i].substr(0, args[i].find('=') + 1);
    std::erase_if(e, [&](const std::string& s) { return s.starts_with(name); });
    e.push_back(args[i]);
  }
  if (i == args.size()) {
    for (const auto& s : e) write_out(1, s + "\n");
    return 0;
  }
  exec_command(env, Args(args.begin() + static_cast<long>(i), args.end()), &e);
}

// "scutil --proxy": the host's proxy settings (a JSON object in the state's "proxy.json", members
// printed in order, arrays as numbered rows), or a Mac's defaults when none were set.
int scutil_proxy(const HostEnv& env) {
  // The ordered JSON type keeps members as they were written; the plain one would sort them by
  // name.
  nlohmann::ordered_json settings = {{"ExceptionsList", {"*.local", "169.254/16"}}, {"FTPPassive", 1}};
  if (const auto text = read_text(env.state("proxy.json"))) {
    // Settings from the file replace the defaults as a whole, so a default that is still wanted
    // has to be repeated there.
    settings = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!settings.is_object()) {
      write_out(2, "scutil: proxy.json is not an object\n");
      return 1;
    }
  }
  // Strings are taken out directly because dump would put quotes around them; numbers and other
  // values are printed as JSON writes them.
  const auto scalar = [](const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  std::string o = "<dictionary> {\n";
  for (const auto& [key, value] : settings.items()) {
    if (!value.is_array()) {
      o += "  " + key + " : " + scalar(value) + "\n";
      continue;
    }
    // An array ["a", "b"] becomes a nested block with the rows "0 : a" and "1 : b", indented two
    // spaces further than its key.
    o += "  " + key + " : <array> {\n";
    int row = 0;
    for (const auto& item : value) o += "    " + std::to_string(row++) + " : " + scalar(item) + "\n";
    o += "  }\n";
  }
  o += "}\n";
  write_out(1, o);
  return 0;
}

// Answers in two forms: with --proxy from the proxy settings, without arguments from a command
// script on standard input. In the second form it waits for the end of input, so the caller must
// close its side before it gets an answer.
int scutil_main(const HostEnv& env, const Args& args) {
  const bool proxy = args.size() == 1 && args[0] == "--proxy";
  if (auto m = misbehaviour(env, "scutil", proxy ? "proxy" : "")) {
    // scutil reads its whole command script before it answers, so even a failing one has taken its
    // input: failing first would race the installer's write of that script.
    const std::string ignored(std::istreambuf_iterator<char>(std::cin), {});
    return play(*m);
  }
  if (proxy) return scutil_proxy(env);
  if (!args.empty()) {
    write_out(2, "scutil: only the interactive form and --proxy are simulated\n");
    return 1;
  }
  const std::string input(std::istreambuf_iterator<char>(std::cin), {});
  // The script is not interpreted; it only has to contain this request somewhere. Any other script
  // gets the answer for an unknown key.
  if (input.find("show State:/Users/ConsoleUser") == std::string::npos) {
    write_out(1, "  No such key\n");
    return 0;
  }
  const auto c = env.console();
  // A console description without a name stands for nobody being logged in, and it is answered
  // like a key that does not exist.
  if (!c.contains("name")) {
    write_out(1, "  No such key\n");
    return 0;
  }
  std::string o = "<dictionary> {\n";
  o += "  GID : " + std::to_string(c.value("gid", 0u)) + "\n";
  o += "  Name : " + c.value("name", "") + "\n";
  o += "  SessionInfo : <array> {\n";
  int index = 0;
  for (const auto& s : c.value("sessions", nlohmann::json::array())) {
    // Both flags count as true when a session does not mention them, so a test has to write only
    // the exceptions, such as a user switched to the background.
    auto flag = [&](const char* key) { return s.value(key, true) ? "TRUE" : "FALSE"; };
    o += "    " + std::to_string(index++) + " : <dictionary> {\n";
    o += "      kCGSSessionAuditIDKey : 100008\n";
    // Group, user id and short name are printed only if the session has them, which lets a test
    // describe a session where one is absent. The long name below is always printed, empty if need
    // be.
    if (s.contains("gid")) o += "      kCGSSessionGroupIDKey : " + std::to_string(s.value("gid", 0u)) + "\n";
    o += "      kCGSSessionIDKey : 257\n";
    o += "      kCGSSessionLoginwindowSafeLogin : FALSE\n";
    o += std::string("      kCGSSessionOnConsoleKey : ") + flag("on_console") + "\n";
    o += "      kCGSSessionOrderingKey : 0\n";
    o += "      kCGSSessionSystemSafeBoot : FALSE\n";
    if (s.contains("uid")) o += "      kCGSSessionUserIDKey : " + std::to_string(s.value("uid", 0u)) + "\n";
    if (s.contains("username")) o += "      kCGSSessionUserNameKey : " + s.value("username", "") + "\n";
    o += std::string("      kCGSessionLoginDoneKey : ") + flag("login_done") + "\n";
    o += "      kCGSessionLongUserNameKey : " + s.value("username", "") + "\n";
    o += "      kSCSecuritySessionID : 100008\n";
    o += "    }\n";
  }
  o += "  }\n";
  o += "  UID : " + std::to_string(c.value("uid", 0u)) + "\n";
  o += "}\n";
  write_out(1, o);
  return 0;
}

int dscl_main(const HostEnv& env, const Args& args) {
  if (auto m = misbehaviour(env, "dscl", "")) return play(*m);
  if (args.size() < 3 || args[0] != "." || args[1] != "-read" || !args[2].starts_with("/Users/")) {
    write_out(2, "dscl: only `dscl . -read /Users/{name} [attributes]` is simulated\n");
    return 64;
  }
  // Cuts off the seven characters of "/Users/". The lookup goes by the primary name, so an alias
  // does not find the record.
  const auto u = env.user_by_name(args[2].substr(7));
  if (!u) {
    write_out(2, "<dscl_cmd> DS Error: -14136 (eDSRecordNotFound)\n");
    return 56;
  }
  // Values are lists because one key may have several. The order here is also the order of the
  // output, whatever order the caller asked in.
  std::vector<std::pair<std::string, std::vector<std::string>>> record = {
      {"NFSHomeDirectory", {u->home}},
      {"PrimaryGroupID", {std::to_string(u->gid)}},
      {"RealName", {u->name}},
      {"RecordName", {u->name}},
      {"UniqueID", {std::to_string(u->uid)}},
      {"UserShell", {"/bin/zsh"}},
  };
  // Index 3 is RecordName, so a key added above before that one must move this index too.
  for (const auto& a : u->aliases) record[3].second.push_back(a);
  std::vector<std::string> wanted(args.begin() + 3, args.end());
  std::string o;
  bool missing = false;
  for (const auto& [key, values] : record) {
    // Without requested attributes the whole record is printed.
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), key) == wanted.end()) continue;
    // dscl writes a value list with a space in it one value per line, each after one space.
    bool multi = false;
    // One value with a space changes the layout for the whole key: "ann" and "Ann Lee" are printed
    // on two lines below "RecordName:", while "ann" and "al" give "RecordName: ann al".
    for (const auto& v : values) multi = multi || v.find(' ') != std::string::npos;
    if (multi) {
      o += key + ":\n";
      for (const auto& v : values) o += " " + v + "\n";
    } else {
      o += key + ":";
      for (const auto& v : values) o += " " + v;
      o += "\n";
    }
  }
  // Keys that the record does not have are reported after all that were found, in the order they
  // were asked for, and on standard output like the rest.
  for (const auto& w : wanted) {
    bool known = false;
    for (const auto& [key, values] : record) known = known || key == w;
    if (!known) {
      o += "No such key: " + w + "\n";
      missing = true;
    }
  }
  write_out(1, o);
  return missing ? 0 : 0;
}

}  // namespace halcyra::testhost
