/*
 * Gives these tool entry points a shared answer: a line on standard error naming the tool, and
 * exit status 70, whatever the arguments.
 */
#include "tools.hpp"

namespace halcyra::testhost {
namespace {
int pending(const char* name) {
  write_out(2, std::string(name) + ": not simulated yet\n");
  return 70;
}
}  // namespace
int codesign_main(const HostEnv&, const Args&) { return pending("codesign"); }
int spctl_main(const HostEnv&, const Args&) { return pending("spctl"); }
int syspolicy_check_main(const HostEnv&, const Args&) { return pending("syspolicy_check"); }
int xcrun_main(const HostEnv&, const Args&) { return pending("xcrun"); }
int plutil_main(const HostEnv&, const Args&) { return pending("plutil"); }
int ditto_main(const HostEnv&, const Args&) { return pending("ditto"); }
int lsof_main(const HostEnv&, const Args&) { return pending("lsof"); }
// The printed name is fixed, not the one the binary was run under.
int agentd_main(const HostEnv&, const std::string&, const Args&) { return pending("agentd"); }
// The dispatcher falls back to this for names it does not recognise, so an unknown tool reports
// itself as "desktop".
int desktop_main(const HostEnv&, const Args&) { return pending("desktop"); }
int seal_main(const Args&) { return pending("seal"); }
int probe_main(const Args&) { return pending("probe"); }
}  // namespace halcyra::testhost
