// What every stand-in knows about the simulated host it belongs to: where the host's root is, its
// user database and console session, the scenario settings that make a tool misbehave on purpose,
// and the log of every call (so a test can assert which commands ran, with which ids).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halcyra::testhost {

// Name of the harness's directory below the root; the product never looks there.
inline constexpr std::string_view kStateDir = ".testhost";
// Set in the environment of every job the supervisor starts, so that a leaked process can be found.
inline constexpr std::string_view kRootVariable = "HALCYRA_TESTHOST_ROOT";

struct SimUser {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string home;                  // a real path (under the root)
  std::vector<std::string> aliases;  // further RecordName values
};

class HostEnv {
 public:
  // Finds the root by walking up from `self` (a program path) to the directory that holds the
  // state directory; falls back to the root variable of the environment.
  static std::optional<HostEnv> discover(std::string_view self);
  explicit HostEnv(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  std::string state(std::string_view leaf) const;  // {root}/.testhost/{leaf}

  std::vector<SimUser> users() const;
  std::optional<SimUser> user_by_name(std::string_view name) const;
  std::optional<SimUser> user_by_uid(std::uint32_t uid) const;
  nlohmann::json console() const;  // the console-session description

  // The macOS release the host simulates (11, 12, 13, 14, 15, 26; 15 when the harness chose none)
  // and whether developer tools are installed (not, as on a Mac bought in a shop).
  int macos() const;
  bool developer_tools() const;

  // The text of a scenario setting, when the harness wrote one.
  std::optional<std::string> setting(std::string_view name) const;
  // A setting that lists labels or names one per line ("*" matches all).
  bool setting_lists(std::string_view name, std::string_view item) const;

  // A host command path as the simulated host sees it: "/usr/bin/sudo" is the stand-in under the
  // root when one is installed there; any other path is used as given.
  std::string map_command(const std::string& path) const;

  void log_call(std::string_view tool, const std::vector<std::string>& argv) const;

 private:
  std::string root_;
};

// A tool's scripted misbehaviour, from the setting "{tool}-{verb}" or "{tool}" (a JSON object with
// optional "exit", "stdout", "stderr", "hang"). Applied before the tool does anything real. "run"
// (an argv array, absolute program) is run and waited for first, as a user acting on the host at that
// call; "once" removes the setting before that. With "run" alone the tool then acts as usual.
struct Misbehaviour {
  int exit = 1;
  std::string out;
  std::string err;
  bool hang = false;
};
std::optional<Misbehaviour> misbehaviour(const HostEnv& env, std::string_view tool, std::string_view verb);
// Plays a misbehaviour: hangs until killed, or prints and returns the exit status.
int play(const Misbehaviour& m);

std::optional<std::string> read_text(const std::string& path);
// Replaces path durably (the file, then its directory, in the host's power log).
bool write_text(const std::string& path, std::string_view text, mode_t mode = 0644);
// Records the directory of path as synced, after a rename into it or out of it.
void synced_parent(const std::string& path);
void write_out(int fd, std::string_view text);
std::string sha256_file_hex(const std::string& path);

}  // namespace halcyra::testhost
