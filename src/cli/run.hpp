// One run of the program, in its fixed order: options, bounded stdin, manifest and its signature,
// package-mode rules, managed paths, the existing installed-via record, the plan, the real-install
// gate, and then either the printed plan or the package transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "errors/installer_error.hpp"
#include "plan/plan.hpp"
#include "os/host_layout.hpp"

namespace halcyra::cli {

// What the run writes, in order, and how it ends. Only the entry point performs the writes.
struct RunOutput {
  struct Write {
    int fd;  // 1 or 2
    std::string text;
  };
  std::vector<Write> writes;
  int status = 0;
};

// The whole program: parses argv, reads `stdin_fd` when asked to, and reports every failure once.
// The product always runs on the macOS layout; only the simulated host's test program passes another.
RunOutput run_program(int argc, const char* const* argv, int stdin_fd);
RunOutput run_program(int argc, const char* const* argv, int stdin_fd, const os::HostLayout& layout);

// Steps after the standard-input read: the plan that a successful run prints, or the run's error.
// `stdin_text` holds the manifest read from standard input when --manifest-stdin was given.
Result<plan::Plan> plan_run(const CoreCli& cli, std::optional<std::string> stdin_text);
Result<plan::Plan> plan_run(const CoreCli& cli, std::optional<std::string> stdin_text,
                            const os::HostLayout& layout);

// The lines printed for a failed run: the message, and the owner detail of RestoredButUnhealthy.
RunOutput failure(const InstallerError& error);

}  // namespace halcyra::cli
