// The previous shared runtime as agentd reports it (`legacy-runtime inspect --json`): whether its
// service definition still exists, which runtime adopted it, and the fingerprint that a
// retirement must acknowledge. Only the members named here are read; the rest belongs to agentd.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/installer_error.hpp"
#include "json/strict_reader.hpp"
#include "macos/console/console_command.hpp"

namespace halcyra::macos {

struct AdoptedRuntime {
  std::string kind;
  std::string id;
};

// Runs the inspection as the console user ("service_retirement_inspect", 60 s) and parses the
// trimmed output. Failures (step "service_retirement"): "the verified runtime path cannot be
// represented safely" (a path that is not UTF-8), "the previous background runtime returned an
// unreadable inventory".
Result<json::Json> legacy_runtime_inspect(const ConsoleDomain& domain, const std::string& agentd_path);

// The inventory text as agentd printed it (already trimmed). A member named twice is unreadable:
// the inventory could otherwise say two things at once. Failure: "the previous background runtime
// returned an unreadable inventory".
Result<json::Json> parse_legacy_inventory(std::string_view text);

// The "fingerprint" a retirement must acknowledge: 64 hexadecimal digits, as written. Failure:
// "the previous background runtime returned no exact inventory identity".
Result<std::string> inventory_fingerprint(const json::Json& inventory);

// The adopted runtime named by "state"."adopted_by_runtime", or none. Failures (step
// "service_retirement"): "the previous background runtime inventory has no state", "the adopted
// background runtime has no kind", "the adopted background runtime has no identity".
Result<std::optional<AdoptedRuntime>> inventory_adopted_runtime(const json::Json& inventory);

}  // namespace halcyra::macos
