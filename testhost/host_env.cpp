/*
 * Finds the root of a simulated host and answers questions about it from files in its state
 * directory. Those files are read again at each call, so a test can change them while tools are
 * running. A tool gets its HostEnv from discover, asks misbehaviour whether a scripted answer
 * applies and hands that to play, or else does its work. State that is absent or not valid JSON
 * reads as a default: no users, an empty console, a standard profile. The file helpers at the end
 * serve the functions above and the tools alike.
 */
#include "host_env.hpp"
#include "power_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/sha256.hpp"

namespace halcyra::testhost {

namespace {

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/a/b" gives "/a", while "/a" and a name without a slash give an empty string. That empty result
// ends the walk in discover, so "/" itself is never tried as a root.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  return path.substr(0, slash);
}

// Members missing from the record become empty strings and zeros; only the aliases need an
// explicit test.
SimUser user_of(const nlohmann::json& j) {
  SimUser u;
  u.name = j.value("name", "");
  u.uid = j.value("uid", 0u);
  u.gid = j.value("gid", 0u);
  u.home = j.value("home", "");
  if (j.contains("aliases")) u.aliases = j["aliases"].get<std::vector<std::string>>();
  return u;
}

}  // namespace

// A program path of "/r/usr/bin/sudo" tries "/r/usr/bin", "/r/usr" and then "/r", and the nearest
// directory holding the state directory wins. An empty or relative path says nothing about the
// location, so the running executable's path is used in its place.
std::optional<HostEnv> HostEnv::discover(std::string_view self) {
  std::string probe(self);
  if (probe.empty() || probe.front() != '/') {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    probe = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  for (std::string dir = parent_of(probe); !dir.empty(); dir = parent_of(dir)) {
    if (is_dir(dir + "/" + std::string(kStateDir))) return HostEnv(dir);
  }
  // Reached only when the walk found nothing, so a program that lies under a root belongs to that
  // root whatever the environment says.
  if (const char* r = std::getenv(std::string(kRootVariable).c_str()); r && *r && is_dir(std::string(r))) {
    return HostEnv(r);
  }
  return std::nullopt;
}

std::string HostEnv::state(std::string_view leaf) const {
  return root_ + "/" + std::string(kStateDir) + "/" + std::string(leaf);
}

std::vector<SimUser> HostEnv::users() const {
  std::vector<SimUser> out;
  const auto text = read_text(state("users.json"));
  if (!text) return out;
  // With exceptions turned off, a syntax error yields a discarded value, which fails the array
  // test below and gives an empty list.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& u : j) out.push_back(user_of(u));
  return out;
}

// Compares the primary name only, not the aliases. The first match wins when a name occurs twice.
std::optional<SimUser> HostEnv::user_by_name(std::string_view name) const {
  for (auto& u : users()) {
    if (u.name == name) return u;
  }
  return std::nullopt;
}

std::optional<SimUser> HostEnv::user_by_uid(std::uint32_t uid) const {
  for (auto& u : users()) {
    if (u.uid == uid) return u;
  }
  return std::nullopt;
}

nlohmann::json HostEnv::console() const {
  const auto text = read_text(state("console.json"));
  if (!text) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*text, nullptr, false);
  // The result is always an object, so callers can use contains and value on it without checking
  // first.
  return j.is_object() ? j : nlohmann::json::object();
}

namespace {
nlohmann::json profile_of(const HostEnv& env) {
  const auto text = read_text(env.state("profile.json"));
  auto j = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  // Like console, this gives an empty object when the profile is absent or malformed, and the two
  // readers below then use their defaults.
  return j.is_object() ? j : nlohmann::json::object();
}
}  // namespace

int HostEnv::macos() const { return profile_of(*this).value("macos", 15); }
bool HostEnv::developer_tools() const { return profile_of(*this).value("developer_tools", false); }

std::optional<std::string> HostEnv::setting(std::string_view name) const {
  // An existing but empty setting gives an empty string, which differs from no setting at all.
  return read_text(state("scenario/" + std::string(name)));
}

// Compares whole lines exactly, so an item "a" does not match a line "ab" or "a " with a trailing
// space.
bool HostEnv::setting_lists(std::string_view name, std::string_view item) const {
  const auto text = setting(name);
  if (!text) return false;
  std::size_t start = 0;
  // The last line may lack its newline: for "a\nb" the second line ends at size 3, start becomes 4
  // and the loop stops.
  while (start <= text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    if (line == "*" || line == item) return true;
    start = end + 1;
  }
  return false;
}

std::string HostEnv::map_command(const std::string& path) const {
  // A path already below the root is returned as it is, so mapping twice does no harm. The slash
  // in the comparison keeps "/r2/x" from counting as below "/r".
  if (path.empty() || path.front() != '/' || path.starts_with(root_ + "/")) return path;
  const std::string rooted = root_ + path;
  return ::access(rooted.c_str(), X_OK) == 0 ? rooted : path;
}

void HostEnv::log_call(std::string_view tool, const std::vector<std::string>& argv) const {
  nlohmann::json line = {{"tool", tool}, {"argv", argv}, {"uid", ::getuid()}, {"euid", ::geteuid()},
                         {"gid", ::getgid()}, {"pid", ::getpid()}};
  if (const char* home = std::getenv("HOME")) line["home"] = home;
  // dump throws on text that is not valid UTF-8, and arguments may hold any bytes; the replace
  // handler substitutes those bytes instead.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // Without O_CREAT a call is logged only if the log already exists. O_APPEND puts each write at
  // the current end even when several tools log at once.
  const int fd = ::open(state("calls.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  write_out(fd, text);
  ::close(fd);
}

namespace {

// The number of earlier calls that matched the setting `name`, counting this one: one byte is
// appended under an exclusive lock to "{name}.calls", which the test created writable for every
// user (the stand-ins run as root and as the console user).
std::optional<std::uint64_t> count_call(const HostEnv& env, const std::string& name) {
  // The counter is never created here. Without it there is no count, and misbehaviour then lets
  // the tool act normally.
  const int fd = ::open(env.state("scenario/" + name + ".calls").c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::uint64_t> before;
  // The lock holds the size check and the append together; otherwise two tools running at once
  // could both read the same size and take the same number. Closing the descriptor releases it.
  if (::flock(fd, LOCK_EX) == 0) {
    struct stat st {};
    // The size is taken before the append, so the first call gets 0 and the third gets 2.
    if (::fstat(fd, &st) == 0 && ::write(fd, "x", 1) == 1) before = static_cast<std::uint64_t>(st.st_size);
  }
  ::close(fd);
  return before;
}

// Runs argv (absolute program path) with the tool's own ids and environment and waits for it.
void run_hook(const nlohmann::json& argv) {
  std::vector<std::string> args;
  for (const auto& a : argv) {
    if (a.is_string()) args.push_back(a.get<std::string>());
  }
  if (args.empty()) return;
  // These pointers lead into the strings of args, which must not change from here until the exec.
  std::vector<char*> a;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  int status = 0;
  // Only an interrupted wait is repeated. When fork failed, pid is negative and there is nothing
  // to wait for.
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Looks for the setting of the tool and verb first and for the tool's general one only when that
// is absent. No result means that the tool should do its real work, and that is also the answer
// for a setting that is not a JSON object.
std::optional<Misbehaviour> misbehaviour(const HostEnv& env, std::string_view tool, std::string_view verb) {
  std::optional<std::string> text;
  std::string name;
  if (!verb.empty()) {
    name = std::string(tool) + "-" + std::string(verb);
    text = env.setting(name);
  }
  if (!text) {
    // name follows the setting that was found, because the call counter and the removal under
    // "once" are both derived from it.
    name = std::string(tool);
    text = env.setting(name);
  }
  if (!text) return std::nullopt;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // "skip": the first calls behave; "times": how many calls after those misbehave.
  if (j.contains("skip") || j.contains("times")) {
    const auto before = count_call(env, name);
    if (!before) return std::nullopt;
    const std::uint64_t skip = j.value("skip", 0u);
    if (*before < skip) return std::nullopt;
    // With skip 2 and times 1, calls numbered 0 and 1 behave, call 2 misbehaves since 2 - 2 is
    // below 1, and call 3 behaves again. The subtraction cannot wrap because smaller counts have
    // returned above. Without "times" every call after the skipped ones misbehaves.
    if (j.contains("times") && *before - skip >= j.value("times", 0u)) return std::nullopt;
  }
  if (j.contains("run")) {
    // Someone acting on the host at this call: the setting is used up first (when "once"), so the
    // hook itself and later calls see the tool as usual; without a scripted answer the tool then
    // does its real work.
    if (j.value("once", false)) ::unlink(env.state("scenario/" + name).c_str());
    run_hook(j["run"]);
    if (!j.contains("exit") && !j.contains("stdout") && !j.contains("stderr") && !j.contains("hang")) return std::nullopt;
  }
  Misbehaviour m;
  // A setting that names no exit status means failure; a scripted success has to say "exit": 0.
  m.exit = j.value("exit", 1);
  m.out = j.value("stdout", "");
  m.err = j.value("stderr", "");
  m.hang = j.value("hang", false);
  return m;
}

// The output is written before the hang, so a caller that waits on the tool can already read it.
int play(const Misbehaviour& m) {
  write_out(1, m.out);
  write_out(2, m.err);
  if (m.hang) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return m.exit;
}

// No value means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The tools' state (launchd's database, agentd's records) is written as their real counterparts
// write it, durably: the file, then its directory. Linux's own syncs are not needed to keep it on
// this machine; what a power cut would keep is told to the host's power log instead.
bool write_text(const std::string& path, std::string_view text, mode_t mode) {
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // replaces path in a single step: a reader sees the old text or the new, never a part. The
  // process id keeps two writers from sharing a temporary file.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  write_out(fd, text);
  ::fchmod(fd, mode);
  // The content is recorded before the rename and the directory after it, so the log never shows
  // the new name as kept ahead of its content.
  power_log::synced(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return false;
  synced_parent(path);
  return true;
}

void synced_parent(const std::string& path) {
  const auto slash = path.rfind('/');
  // For a file directly below "/" the part before the slash is empty, so the root directory is
  // named explicitly.
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  power_log::synced(fd);
  ::close(fd);
}

// Repeats until all the text is out, since one write to a pipe may take only part of it.
void write_out(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Hashes in pieces, so a large file is never held in memory. An empty result means the file could
// not be opened; an empty file still gives a full digest.
std::string sha256_file_hex(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  base::Sha256 h;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    h.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.finish_hex();
}

}  // namespace halcyra::testhost
