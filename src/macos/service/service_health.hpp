// `service_health` of the package platform: the old shared runtime "ai.halcyra.agentd" must be gone
// (neither loaded nor defined), and the Wisp runtime that adopted it, if any, must run exactly the
// new agentd binary of the plan's version under "ai.halcyra.agentd.{runtime id}".
#pragma once

#include <optional>
#include <string>

#include "errors/installer_error.hpp"
#include "macos/console/console_command.hpp"

namespace halcyra::macos {

// Failures before any process is examined, all HostStep ("service_health_identity", ...): "the
// previous shared background runtime is still active", "... definition is still present", "an
// older profile still owns the previous background runtime", "install plan has no exact artifact
// version"; then those of health_check.
Result<> service_health(const ConsoleDomain& domain, const std::string& agentd_path, const std::string& expected_sha256,
                        const std::optional<std::string>& plan_version);

}  // namespace halcyra::macos
