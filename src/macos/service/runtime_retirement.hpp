// The retirement of the previous shared runtime: agentd moves the old "ai.halcyra.agentd" service
// definition into an archive after the installer acknowledged exactly the inventory it inspected,
// and its receipt is kept verbatim as the marker "launch-agent.retirement-receipt". A saved receipt
// means the retirement is done.
#pragma once

#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "os/fs/private_leaf.hpp"
#include "macos/service/service_scope.hpp"

namespace halcyra::macos {

namespace leaf {
inline constexpr std::string_view kRetirementReceipt = "launch-agent.retirement-receipt";
}  // namespace leaf

// Failures use step "service_retirement" (and "service_retirement_inspect" / "_archive" for the
// commands).
Result<> service_retirement(const ServiceScope& scope, const std::string& plist_path, const os::fs::PrivateDir& dir);

// agentd's answer to the retirement (trimmed): the text to keep, when it is a schema 1 receipt whose
// "moved" covers nothing or exactly the old service definition at `plist_path`. The version is
// checked here as well as on read-back: a receipt kept without it would stop every later run at
// the saved-receipt check. Failures: "...unreadable retirement receipt", "...incomplete retirement
// receipt", "the retirement receipt did not cover exactly the previous background runtime".
Result<std::string> accept_retirement_receipt(std::string_view receipt, const std::string& plist_path);

// A kept receipt read back: "saved background-runtime retirement receipt is unreadable" or "...
// has an unsupported version".
Result<> check_saved_retirement_receipt(std::string_view saved);

}  // namespace halcyra::macos
