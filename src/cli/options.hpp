// The command line: the twelve options of a run and the values derived from them.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "plan/plan.hpp"

namespace halcyra::cli {

inline constexpr std::string_view kDefaultInstallMode = "desktop-agentd-integrated";

struct CoreCli {
  std::optional<std::string> manifest_file;
  bool manifest_stdin = false;
  std::string install_mode = std::string(kDefaultInstallMode);
  bool dry_run = false;
  bool plan_json = false;
  bool repair = false;
  bool uninstall_plan = false;
  std::optional<std::string> manifest_pubkey;
  std::optional<std::string> target;
  std::optional<std::string> upgrade_from;
  bool macos_pkg_postinstall = false;
  bool macos_pkg_recover_only = false;

  // --uninstall-plan wins over --repair.
  plan::PlanMode plan_mode() const {
    return uninstall_plan ? plan::PlanMode::Uninstall : (repair ? plan::PlanMode::Repair : plan::PlanMode::Install);
  }
  // Only this decides between printing the plan and running the transaction.
  bool no_mutation() const { return dry_run || uninstall_plan; }
  bool package_mode() const { return macos_pkg_postinstall || macos_pkg_recover_only; }
};

// What the parser decided when it ended the run itself: help or version (status 0, text for
// standard output) or a parser error (status 2, text for standard error).
struct ParserExit {
  int status = 0;
  std::string out;
  std::string err;
};

std::variant<CoreCli, ParserExit> parse_command_line(int argc, const char* const* argv);

}  // namespace halcyra::cli
