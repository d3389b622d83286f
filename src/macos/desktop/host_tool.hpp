// The macOS tools that judge and move a Desktop bundle (ditto, plutil, codesign, spctl, ...), run
// through the bounded runner. A tool that does not exit 0 is a failure of its step, with the
// tool's own words; a tool that overruns is a timeout of its step.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "errors/installer_error.hpp"
#include "macos/desktop/desktop_host.hpp"
#include "os/process/bounded_command.hpp"

namespace halcyra::macos::desktop {

// Standard output or error as text: lossily decoded UTF-8, surrounding white space trimmed.
std::string tool_text(std::string_view bytes);

// "{program} exited Some({code}): {stderr}" or "... exited None: ..." for a signal.
std::string exited_message(std::string_view program, const os::process::CommandOutput& output);

// Bounded by the tool's own timeout only (ditto, plutil, codesign -d). Non-zero exit: HostStep
// (label, exited_message) unless `raw_stderr_on_failure`, which makes the message the trimmed
// standard error alone.
Result<os::process::CommandOutput> run_tool(std::string_view label, const std::string& program,
                                        const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout,
                                        bool raw_stderr_on_failure = false);

// Bounded also by the transition deadline (the signature assessment commands).
Result<os::process::CommandOutput> run_assessment(const DesktopHost& host, std::string_view label,
                                              const std::string& program,
                                              const std::vector<std::string>& args);

}  // namespace halcyra::macos::desktop
