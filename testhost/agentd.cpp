// The agentd stand-in: the five invocations the installer relies on, plus `serve`, the daemon that
// the LaunchAgents start. It keeps its state where agentd keeps it, in the user's home: the Wisp
// roster (.halcyra/wisps.json), the previous runtime's state (.halcyra/legacy-runtime.json) and the
// running daemon's identity ({data dir}/agentd-serve.json), so that `status` reports the real pid,
// path and SHA-256 of the binary that launchd runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/sha256.hpp"
#include "apple_double.hpp"
#include "seal.hpp"
#include "tools.hpp"

namespace halcyra::testhost {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLegacyLabel = "ai.halcyra.agentd";

// readlink does not end its result with a NUL, so the string is built from the returned length. A
// failure gives an empty string.
std::string self_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string home_dir(const HostEnv& env) {
  // An empty HOME counts as unset. The user entry for the real uid comes next, and "/" is the last
  // resort.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  const auto u = env.user_by_uid(::getuid());
  return u ? u->home : std::string("/");
}

nlohmann::json read_json(const std::string& path) {
  const auto text = read_text(path);
  if (!text) return nullptr;
  // Parsing runs with exceptions off, so broken JSON comes back as a discarded value. It becomes
  // null, the same result as for a file that cannot be read, and callers need only test
  // is_object().
  auto j = nlohmann::json::parse(*text, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

// The daemon's data directory: its own environment, else the roster's default Wisp, else the shared one.
std::string data_dir(const std::string& home) {
  // Both serve and status resolve the directory here, so status finds a daemon only when its own
  // environment and the roster lead to the same place. If HALCYRA_DATA_DIR is set for the daemon
  // alone, status looks in the roster's directory or in .halcyra instead.
  if (const char* d = std::getenv("HALCYRA_DATA_DIR"); d && *d) return d;
  const auto roster = read_json(home + "/.halcyra/wisps.json");
  if (roster.is_object() && roster.contains("default_wisp") && roster.contains("wisps") && roster["wisps"].is_array()) {
    for (const auto& w : roster["wisps"]) {
      // A missing service_managed counts as false, so a default Wisp that is not marked as managed
      // falls through to the shared directory.
      if (w.is_object() && w.value("wisp_id", "") == roster["default_wisp"] && w.value("service_managed", false) &&
          w.contains("data_dir") && w["data_dir"].is_string()) {
        return w["data_dir"].get<std::string>();
      }
    }
  }
  return home + "/.halcyra";
}

std::string version_of(const std::string& binary) {
  const auto seal = read_binary_seal(binary);
  if (seal && seal->extra.is_object() && seal->extra.contains("version") && seal->extra["version"].is_string()) {
    return seal->extra["version"].get<std::string>();
  }
  // Stands for a binary without a seal as well as for a seal without a string version.
  return "0.0.0";
}

// Returns 2 for a wrong command line; a well-formed command that fails returns 1.
int usage(const std::string& text) {
  write_out(2, "error: " + text + "\n\nUsage: halcyra-agentd <COMMAND>\n");
  return 2;
}

// One snapshot of the previous runtime. plist holds the path even when there is no such file;
// plist_bytes is empty then. state is an object in every case, so it can be dumped and hashed.
struct Legacy {
  std::string plist;
  std::optional<std::string> plist_bytes;
  nlohmann::json state;
  std::string fingerprint;
};

Legacy legacy(const std::string& home) {
  Legacy l;
  l.plist = home + "/Library/LaunchAgents/" + kLegacyLabel + ".plist";
  l.plist_bytes = read_text(l.plist);
  l.state = read_json(home + "/.halcyra/legacy-runtime.json");
  if (!l.state.is_object()) l.state = nlohmann::json::object();
  // Covers the plist's content and the state together, so a change to either one invalidates an
  // earlier inspection. dump() writes the keys of this JSON type in sorted order, so reformatting
  // the state file does not alter the fingerprint.
  l.fingerprint = base::sha256_hex(l.plist_bytes.value_or("absent") + "\n" + l.state.dump());
  return l;
}

int inspect(const std::string& home) {
  const Legacy l = legacy(home);
  nlohmann::ordered_json out;
  out["schema_version"] = 1;
  out["state"] = l.state;
  // Label and definition are null together when the plist could not be read; the fingerprint is
  // still reported, and retire accepts it.
  out["service_label"] = l.plist_bytes ? nlohmann::json(kLegacyLabel) : nlohmann::json(nullptr);
  out["service_definition"] = l.plist_bytes ? nlohmann::json(l.plist) : nlohmann::json(nullptr);
  out["fingerprint"] = l.fingerprint;
  write_out(1, out.dump(2) + "\n");
  return 0;
}

int retire(const std::string& home, const Args& args) {
  // The order is fixed: args[0] and args[1] are "legacy-runtime" and "retire", args[3] is the
  // directory and args[5] the fingerprint.
  if (args.size() != 7 || args[2] != "--archive-dir" || args[4] != "--acknowledge" ||
      args[6] != "--service-definition-only") {
    return usage("legacy-runtime retire needs --archive-dir DIR --acknowledge FINGERPRINT --service-definition-only");
  }
  const std::string& archive = args[3];
  const Legacy l = legacy(home);
  std::string ack = args[5];
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (auto& ch : ack) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // l was read again just now, so this compares the inspected state with the present one. It must
  // come before the rename, which itself changes the fingerprint: repeating a retire that moved a
  // plist is refused.
  if (ack != l.fingerprint) {
    write_out(2, "error: the previous runtime changed since it was inspected (fingerprint mismatch)\n");
    return 1;
  }
  struct stat st {};
  // The directory has to exist already; it is not created here, and nothing has been moved when
  // this fails.
  if (::stat(archive.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    write_out(2, "error: archive directory " + archive + " does not exist\n");
    return 1;
  }
  nlohmann::ordered_json receipt;
  receipt["schema_version"] = 1;
  receipt["archive_dir"] = archive;
  receipt["moved"] = nlohmann::json::array();
  // With no plist there is nothing to move, and the command still succeeds with an empty "moved"
  // list.
  if (l.plist_bytes) {
    const std::string dest = archive + "/" + kLegacyLabel + ".plist." + std::to_string(std::time(nullptr));
    // rename does not work across file systems, so an archive on another volume ends here with the
    // plist still in place.
    if (::rename(l.plist.c_str(), dest.c_str()) != 0) {
      write_out(2, "error: cannot archive " + l.plist + "\n");
      return 1;
    }
    // The rename changed two directories, so synced_parent is called for both names.
    synced_parent(dest);
    synced_parent(l.plist);
    receipt["moved"].push_back({{"kind", "service"}, {"origin", l.plist}, {"destination", dest}});
  }
  write_out(1, receipt.dump() + "\n");
  return 0;
}

int status(const HostEnv& env, const std::string& home) {
  const std::string dir = data_dir(home);
  const auto state = read_json(dir + "/agentd-serve.json");
  const pid_t pid = state.is_object() ? state.value("pid", 0) : 0;
  // Signal 0 delivers nothing and only tests whether the process can be signalled. The pid <= 0
  // test must come first, because kill(0, 0) addresses the caller's own process group and would
  // succeed.
  if (pid <= 0 || ::kill(pid, 0) != 0) {
    write_out(2, "error: agentd is not running (no daemon answered for " + dir + ")\n");
    return 1;
  }
  (void)env;
  nlohmann::ordered_json out;
  out["schema_version"] = "halcyra-agentd-status-v1";
  out["status"] = "ok";
  // Version, path and digest are the values the daemon recorded at its start. Replacing the binary
  // on disk does not change them until a new daemon writes the file.
  out["version"] = state.value("version", "");
  out["daemon_identity"] = {{"pid", pid},
                            {"binary_path", state.value("binary_path", "")},
                            {"binary_sha256", state.value("binary_sha256", "")}};
  out["data_dir"] = dir;
  write_out(1, out.dump(2) + "\n");
  return 0;
}

// Set by the signal handler and polled by the wait loops of serve and desktop_main; sig_atomic_t
// is a type a handler may write.
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

int serve(const HostEnv& env, const std::string& home, const Args& args) {
  std::string log_file;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The last --log-file wins. One without a value is ignored, as are other arguments.
    if (args[i] == "--log-file" && i + 1 < args.size()) log_file = args[++i];
  }
  // Comes before the state file is written, so a crashing start leaves no identity of its own for
  // status to find.
  if (const auto crash = env.setting("agentd-serve-crash")) {
    // A number: the daemon lives that many milliseconds, never answering, before it fails, so that
    // launchd is seen running each generation of a crash loop.
    if (!crash->empty() && crash->find_first_not_of("0123456789") == std::string::npos && crash->size() < 7) {
      // At most six digits get here, so stoul cannot overflow and the longest delay is 999999 ms,
      // nearly 17 minutes. Other values fail without delay.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(*crash)));
    }
    write_out(2, "agentd serve: fatal error during start-up\n");
    return 1;
  }
  const std::string dir = data_dir(home);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string exe = self_exe();
  nlohmann::ordered_json state;
  state["pid"] = ::getpid();
  state["binary_path"] = exe;
  const auto digest = env.setting("agentd-serve-digest");
  // The setting makes the daemon report a digest that differs from its binary's; without it the
  // running executable is hashed.
  state["binary_sha256"] = digest ? *digest : sha256_file_hex(exe);
  const auto version = env.setting("agentd-serve-version");
  state["version"] = version ? *version : version_of(exe);
  if (const char* label = std::getenv("XPC_SERVICE_NAME")) state["label"] = label;
  const std::string state_path = dir + "/agentd-serve.json";
  // Written once the identity is complete, since status reads this file to find the daemon.
  write_text(state_path, state.dump(2) + "\n", 0600);
  if (!log_file.empty()) {
    fs::create_directories(fs::path(log_file).parent_path(), ec);
    // The log is read whole and rewritten with one more line, which keeps the lines of earlier
    // starts.
    const auto old = read_text(log_file).value_or("");
    write_text(log_file, old + "agentd serve started, pid " + std::to_string(::getpid()) + "\n", 0600);
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  while (!g_stop) ::pause();
  // Another daemon may have recorded itself in the same directory meanwhile. Removing the file
  // only when it still holds this pid keeps that daemon visible to status.
  const auto now = read_json(state_path);
  if (now.is_object() && now.value("pid", 0) == ::getpid()) ::unlink(state_path.c_str());
  return 0;
}

}  // namespace

int agentd_main(const HostEnv& env, const std::string& self, const Args& args) {
  (void)self;
  const std::string verb = args.empty() ? "" : args[0];
  // {"legacy-runtime", "inspect", "--json"} gives "legacy-runtime-inspect"; a lone
  // "legacy-runtime" stays as it is and ends in the usage error.
  const std::string full_verb = verb == "legacy-runtime" && args.size() > 1 ? verb + "-" + args[1] : verb;
  // Asked before the arguments are checked, so a configured misbehaviour also takes the place of a
  // usage error.
  if (auto m = misbehaviour(env, "agentd", full_verb)) return play(*m);
  const std::string home = home_dir(env);
  if (verb == "bootstrap") {
    // The whole vector is compared, so a missing, extra or reordered argument is refused.
    if (args != Args{"bootstrap", "--publisher", "integrated-pkg", "--json"}) return usage("unexpected bootstrap arguments");
    nlohmann::ordered_json out = {{"schema_version", 1}, {"status", "ok"}, {"publisher", "integrated-pkg"},
                                  {"binary_path", self_exe()}};
    write_out(1, out.dump() + "\n");
    return 0;
  }
  if (verb == "status") {
    if (args != Args{"status", "--json"}) return usage("unexpected status arguments");
    return status(env, home);
  }
  if (full_verb == "legacy-runtime-inspect") {
    if (args.size() != 3 || args[2] != "--json") return usage("unexpected legacy-runtime inspect arguments");
    return inspect(home);
  }
  if (full_verb == "legacy-runtime-retire") return retire(home, args);
  if (verb == "claude-code-push-setup") {
    if (args.size() != 1) return usage("unexpected claude-code-push-setup arguments");
    const char* generation = std::getenv("HALCYRA_INSTALL_UNINSTALL_GENERATION");
    write_out(1, std::string("claude-code task notifications connected (install generation ") +
                     (generation ? generation : "none") + ")\n");
    return 0;
  }
  if (verb == "serve") return serve(env, home, args);
  return usage("unrecognized subcommand '" + verb + "'");
}

// LaunchServices marks a bundle it opens, as the Finder and the Dock do: the bundle then carries an
// extended attribute that every archive of it keeps.
void mark_bundle_used(const std::string& exe) {
  // Three levels up: /Applications/Foo.app/Contents/MacOS/Foo gives /Applications/Foo.app. An
  // executable outside such a layout is left unmarked.
  const fs::path bundle = fs::path(exe).parent_path().parent_path().parent_path();
  if (bundle.extension() != ".app") return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  std::string stamp(16, '\0');
  // The seconds fill the first eight bytes, lowest byte first, and the other eight stay zero:
  // 1700000000 is 0x6553F100 and begins 00 F1 53 65.
  for (int i = 0; i < 8; ++i) stamp[static_cast<std::size_t>(i)] = static_cast<char>((seconds >> (8 * i)) & 0xff);
  set_xattr(bundle.string(), "com.apple.lastuseddate#PS", stamp);
}

// Most Mac apps run once per user: a second copy finds the first and leaves at once (exit 0). The
// lock is held for the life of the process; "desktop-multi-instance" lets copies run side by side.
bool another_instance_runs(const HostEnv& env, const std::string& exe) {
  if (env.setting("desktop-multi-instance")) return false;
  // The key is the uid and the executable's file name, so different users do not block each other,
  // while copies of one app in different folders do.
  const std::string lock = env.state("desktop-instances/" + std::to_string(::getuid()) + "-" +
                                     fs::path(exe).filename().string() + ".lock");
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  // If the lock file cannot be opened, the app runs as though it were alone.
  if (fd < 0) return false;
  return ::flock(fd, LOCK_EX | LOCK_NB) != 0;  // held (fd deliberately kept open) until exit
}

int desktop_main(const HostEnv& env, const Args& args) {
  (void)args;
  if (auto m = misbehaviour(env, "desktop", "")) return play(*m);
  const std::string exe = self_exe();
  // Marked before the instance check, so a second copy that leaves at once has still stamped the
  // bundle.
  mark_bundle_used(exe);
  if (another_instance_runs(env, exe)) return 0;
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  // An app that will not quit when asked (a modal sheet, unsaved work): only SIGKILL ends it.
  if (env.setting("desktop-refuse-quit")) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  ::sigaction(SIGINT, &sa, nullptr);
  while (!g_stop) ::pause();
  return 0;
}

}  // namespace halcyra::testhost
