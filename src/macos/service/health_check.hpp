// The proof that launchd runs exactly the expected agentd and that it is stable: the job is
// running, its process is the canonical executable, the daemon reports the expected identity, and
// two consecutive looks see the same process generation and identity. launchd may restart the
// service at any moment, so every look re-reads every fact and identifies the process by pid and
// kernel start identity; a generation that failed once is never examined again, and a job that
// keeps dying is caught by the crash-loop window.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "macos/console/console_command.hpp"
#include "macos/service/agentd_status.hpp"
#include "os/fs/managed_root.hpp"

namespace halcyra::macos {

inline constexpr std::chrono::seconds kHealthWindow{300};

// One successful look at the service. Two looks are the same only if every field is equal.
struct HealthObservation {
  std::int32_t pid = 0;
  std::string start_identity;
  std::string executable;  // the kernel's path of the pid
  AgentdIdentity agentd;

  bool operator==(const HealthObservation&) const = default;
};

struct HealthExpectation {
  std::string label;            // the launchd label whose process is examined
  std::string agentd_path;      // the canonical binary
  std::string expected_sha256;  // 64 lowercase hexadecimal digits
  std::optional<std::string> expected_version;
  bool restored = false;  // a crash loop then reports RestoredButUnhealthy
};

// Succeeds on two consecutive equal, matching observations before the earlier of the transition
// deadline and now + 300 s (on the domain's clock). Failures that end the check at once: a failure
// to run launchctl or the status query (including their timeouts), an unclassifiable print
// result, "agentd path is not UTF-8", a crash loop. At the deadline: HostStep
// ("service_health_identity", "LaunchAgent process identity remained unstable through the
// deadline: {failure}") when a failed generation is remembered, otherwise "LaunchAgent did not
// produce two consecutive exact canonical pid, executable, and agentd identity observations within
// 300 seconds".
Result<> health_check(const ConsoleDomain& domain, const HealthExpectation& expect);

// The SHA-256 (lowercase hex) of the agentd binary in the home. The name belongs to the user, who can
// put a FIFO, a link or a sparse file of any size there while root runs: it is read through the home
// like every managed file (no link followed at any component, a non-blocking open, a single-link
// regular file of the user) and no further than the bound of every agentd read.
Result<std::string> agentd_sha256(const os::fs::ManagedRoot& home, const std::string& agentd_path);

// The health of a restored ai.halcyra.agentd: the binary at agentd_path is hashed (agentd_sha256)
// and must be what the service runs; no version is expected; a crash loop is RestoredButUnhealthy.
Result<> restored_health_check(const ConsoleDomain& domain, const os::fs::ManagedRoot& home,
                               const std::string& agentd_path);

// After a rollback put an earlier agentd back at agentd_path: a running agent of ours
// (ai.halcyra.agentd, or a Wisp's ai.halcyra.agentd.{id}) whose daemon reports that path with other
// bytes than the file now holds was started by launchd while the release being rolled back was in
// place (its daemon crashed and KeepAlive started it again, or the Mac booted), and would keep
// running that release. It is restarted onto the restored binary and proven healthy
// (health_check, restored). No agentd there, a daemon that does not answer, or one that runs the
// file's bytes: nothing is done.
Result<> restart_agent_onto_restored_binary(const ConsoleDomain& domain, const os::fs::ManagedRoot& home,
                                            const std::string& agentd_path);

}  // namespace halcyra::macos
