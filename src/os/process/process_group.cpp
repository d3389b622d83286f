/*
 * Answers whether a command's leader has exited and whether its group still has live members, and
 * signals that group. The probes keep no state and change nothing, so they can be repeated while
 * waiting. Anything that cannot be determined comes back as a Failure, never as a plain false that
 * could pass for an empty group.
 */
#include "os/process/process_group.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/os_error.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::os::process::detail {

namespace {
// The size of the BSD info record the per-process probe reads; part of its failure message.
constexpr int kBsdInfoRecordSize = 136;
}  // namespace


std::expected<bool, Failure> leader_exited(pid_t leader) {
  for (;;) {
    // With WNOHANG, waitid also returns 0 when the leader is still running; si_pid staying 0 is
    // what tells the two cases apart.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid != 0;
    }
    if (errno == EINTR) continue;
    return std::unexpected(plain("process generation probe: " + base::os_error_text(errno), Kind::UnknownOutcome));
  }
}

std::expected<bool, Failure> group_occupied(pid_t pgrp, pid_t exclude) {
  auto pids = sys::pids_in_group(pgrp);
  if (!pids) {
    // A truncated list could omit a live member, so it cannot prove the group empty.
    if (pids.error() == E2BIG) {
      return std::unexpected(
          plain("process group generation probe was truncated before proving quiescence", Kind::UnknownOutcome));
    }
    return std::unexpected(
        plain("process group generation probe: " + base::os_error_text(pids.error()), Kind::UnknownOutcome));
  }
  for (pid_t pid : *pids) {
    if (pid <= 0 || pid == exclude) continue;
    auto state = sys::process_group_state(pid);
    if (!state) {
      if (state.error() == ESRCH) continue;  // gone since the listing
      return std::unexpected(plain("process group generation probe for pid " + std::to_string(pid) + " returned 0/" +
                                       std::to_string(kBsdInfoRecordSize) +
                                       " bytes: " + base::os_error_text(state.error()),
                                   Kind::UnknownOutcome));
    }
    if (state->pid != pid) {
      return std::unexpected(plain("process group generation probe returned pid " + std::to_string(state->pid) +
                                       " for requested pid " + std::to_string(pid),
                                   Kind::UnknownOutcome));
    }
    // The group is compared again because the process may have moved to another group, or its pid
    // been reused, since the listing. Zombies run no code and do not count as occupying it.
    if (state->pgrp == pgrp && !state->zombie) return true;
  }
  return false;
}

std::expected<bool, Failure> signal_group(pid_t pgrp, int sig) {
  // kill(-1) and kill(0) would reach far more than one command's group.
  if (pgrp <= 1) return std::unexpected(plain("process group signal: " + base::os_error_text(EINVAL), Kind::Io));
  // A negative pid addresses the whole group: pgrp 4200 becomes kill(-4200, sig).
  if (::kill(-pgrp, sig) == 0) return true;
  if (errno == ESRCH) return false;
  return std::unexpected(plain("process group signal: " + base::os_error_text(errno), Kind::Io));
}

}  // namespace halcyra::os::process::detail
