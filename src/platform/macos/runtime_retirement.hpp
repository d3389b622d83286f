// The retirement of the previous shared runtime: agentd moves the old "ai.halcyra.agentd" service
// definition into an archive after the installer acknowledged exactly the inventory it inspected,
// and its receipt is kept verbatim as the marker "launch-agent.retirement-receipt". A saved receipt
// means the retirement is done.
#pragma once

#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "platform/fs/private_leaf.hpp"
#include "platform/macos/service_scope.hpp"

namespace halcyra::platform::macos {

namespace leaf {
inline constexpr std::string_view kRetirementReceipt = "launch-agent.retirement-receipt";
}  // namespace leaf

// Failures use step "service_retirement" (and "service_retirement_inspect" / "_archive" for the
// commands).
Result<> service_retirement(const ServiceScope& scope, const std::string& plist_path, const fs::PrivateDir& dir);

}  // namespace halcyra::platform::macos
