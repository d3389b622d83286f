// The stand-in tools, one function each: argv without the program name, the host they belong to.
// Each returns the exit status the real tool would (or does not return when it executes another).
#pragma once

#include <string>
#include <vector>

#include "host_env.hpp"

namespace halcyra::testhost {

using Args = std::vector<std::string>;

int launchctl_main(const HostEnv& env, const Args& args);
int sudo_main(const HostEnv& env, const Args& args);
int env_main(const HostEnv& env, const Args& args);
int scutil_main(const HostEnv& env, const Args& args);
int dscl_main(const HostEnv& env, const Args& args);
int codesign_main(const HostEnv& env, const Args& args);
int spctl_main(const HostEnv& env, const Args& args);
int syspolicy_check_main(const HostEnv& env, const Args& args);
int xcrun_main(const HostEnv& env, const Args& args);
int plutil_main(const HostEnv& env, const Args& args);
int ditto_main(const HostEnv& env, const Args& args);
int lsof_main(const HostEnv& env, const Args& args);
int agentd_main(const HostEnv& env, const std::string& self, const Args& args);
int desktop_main(const HostEnv& env, const Args& args);
int open_main(const HostEnv& env, const Args& args);
// Harness commands: "seal" signs a bundle or a binary; "probe" runs one of the product's parsers.
int seal_main(const Args& args);
int probe_main(const Args& args);

// Replaces the process with `args` (the program mapped into the simulated host).
[[noreturn]] void exec_command(const HostEnv& env, const Args& args, const std::vector<std::string>* envp);

}  // namespace halcyra::testhost
