// The five agentd invocations the installer relies on. agentd is the product's own daemon, placed
// in the console user's home; each invocation runs as the console user (console_command.hpp) with
// its fixed step label and timeout. The outputs are returned unread: their shapes belong to the
// callers that interpret them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/installer_error.hpp"
#include "macos/console/console_command.hpp"
#include "os/process/bounded_command.hpp"

namespace halcyra::macos {

// `{agentd} bootstrap --publisher integrated-pkg --json` ("agentd_bootstrap", 60 s): exit 0.
Result<> agentd_bootstrap(const ConsoleDomain& domain, const std::string& agentd);

// `{agentd} status --json` ("agentd_health_identity", 5 s or the time left): standard output.
Result<std::string> agentd_status(const ConsoleDomain& domain, const std::string& agentd);

// `{agentd} legacy-runtime inspect --json` ("service_retirement_inspect", 60 s): standard output.
Result<std::string> agentd_legacy_inspect(const ConsoleDomain& domain, const std::string& agentd);

// `{agentd} legacy-runtime retire --archive-dir {dir} --acknowledge {fingerprint}
// --service-definition-only` ("service_retirement_archive", 60 s): standard output, byte for byte
// (the receipt is kept verbatim).
Result<std::string> agentd_legacy_retire(const ConsoleDomain& domain, const std::string& agentd,
                                         const std::string& archive_dir, const std::string& fingerprint);

// `{agentd} claude-code-push-setup` ("claude_code_push_route", 10 s), through env with
// HALCYRA_INSTALL_UNINSTALL_GENERATION={generation} when the run holds an exclusion generation.
// Best effort: the whole outcome is returned for the caller to report; nothing is required of it.
Result<os::process::CommandOutput> agentd_claude_code_push_setup(const ConsoleDomain& domain, const std::string& agentd,
                                                             std::optional<std::uint64_t> generation);

}  // namespace halcyra::macos
