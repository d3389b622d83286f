// A launchd job definition read from an XML (or binary) property list with libplist: the keys the
// supervisor honours, with launchd's defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halcyra::testhost {

enum class KeepAlive { never, always, on_failure };

struct JobDefinition {
  std::string label;
  std::string program;  // Program, else ProgramArguments[0]
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  std::string stdout_path;
  std::string stderr_path;
  std::string working_directory;
  bool run_at_load = false;
  KeepAlive keep_alive = KeepAlive::never;
  std::optional<int> throttle_interval;
  int exit_timeout = 5;
};

// The definition, or the reason it is refused (a launchd error number: 2 missing file, 5 invalid).
struct PlistRead {
  std::optional<JobDefinition> job;
  int error = 0;
};
PlistRead read_job_plist(const std::string& path);

// One value of a property list for plutil: `key` is a dotted key path. Empty when absent or not a
// scalar; `parsed` tells whether the file was a property list at all.
struct PlistValue {
  bool parsed = false;
  std::optional<std::string> raw;
};
PlistValue extract_plist_value(const std::string& bytes, const std::string& key_path);

}  // namespace halcyra::testhost
