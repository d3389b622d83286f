// The simulated macOS host's multi-call binary: what it does depends on the name it is run under
// (a link at the host path of a macOS tool, the agentd binary, the Desktop executable), or on its
// first argument when run as halcyra-testhost (the supervisor and the harness commands).
#include <signal.h>

#include <string>

#include "launchd_protocol.hpp"
#include "power_log.hpp"
#include "tools.hpp"

namespace {

using namespace halcyra::testhost;

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int dispatch_tool(const HostEnv& env, const std::string& self, const std::string& name, const Args& args) {
  power_log::attach(env.state(power_log::kLogLeaf));
  env.log_call(name, args);
  if (name == "launchctl") return launchctl_main(env, args);
  if (name == "sudo") return sudo_main(env, args);
  if (name == "env") return env_main(env, args);
  if (name == "scutil") return scutil_main(env, args);
  if (name == "dscl") return dscl_main(env, args);
  if (name == "codesign") return codesign_main(env, args);
  if (name == "spctl") return spctl_main(env, args);
  if (name == "syspolicy_check") return syspolicy_check_main(env, args);
  if (name == "xcrun") return xcrun_main(env, args);
  if (name == "plutil") return plutil_main(env, args);
  if (name == "ditto") return ditto_main(env, args);
  if (name == "lsof") return lsof_main(env, args);
  if (name == "open") return open_main(env, args);
  if (name.starts_with("halcyra-agentd")) return agentd_main(env, self, args);
  return desktop_main(env, args);  // the executable of a stand-in app bundle, whatever its name
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string self = argc > 0 ? argv[0] : "";
  Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string name = base_name(self);
  if (name == "halcyra-testhost") {
    const std::string command = args.empty() ? "" : args[0];
    Args rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (command == "seal") return seal_main(rest);
    if (command == "probe") return probe_main(rest);
    if (command == "launchd" && !rest.empty()) {
      const HostEnv env(rest[0]);
      power_log::attach(env.state(power_log::kLogLeaf));
      return run_launchd(env);
    }
    if (command == "run" && rest.size() >= 2) {
      // run ROOT TOOL ARGS...: a tool of the host, for harness steps and debugging.
      const HostEnv env(rest[0]);
      return dispatch_tool(env, self, rest[1], Args(rest.begin() + 2, rest.end()));
    }
    write_out(2, "usage: halcyra-testhost launchd ROOT | run ROOT TOOL ARGS... | seal ... | probe KIND FILE\n");
    return 64;
  }
  const auto env = HostEnv::discover(self);
  if (!env) {
    write_out(2, name + ": not inside a simulated host\n");
    return 70;
  }
  return dispatch_tool(*env, self, name, args);
}
