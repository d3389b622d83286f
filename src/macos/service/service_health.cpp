/*
 * Proves the end state of the service change: the shared runtime must be gone, then the runtime
 * that adopted it, if any, must pass health_check. The launchd query comes first, so a label that
 * is still loaded fails before agentd is run. One inventory then answers both whether a definition
 * remains and who adopted the runtime.
 */
#include "macos/service/service_health.hpp"

#include "macos/service/health_check.hpp"
#include "macos/launchd/launchctl.hpp"
#include "macos/service/legacy_inventory.hpp"
#include "os/sys/trace_scope.hpp"

namespace halcyra::macos {
namespace {

InstallerError fail(std::string text) { return InstallerError::host_step("service_health_identity", std::move(text)); }

}  // namespace

Result<> service_health(const ConsoleDomain& domain, const std::string& agentd_path, const std::string& expected_sha256,
                        const std::optional<std::string>& plan_version) {
  const os::sys::TraceScope trace("health");
  if (TRY(service_registered(domain, kAgentLabel))) {
    return std::unexpected(fail("the previous shared background runtime is still active"));
  }
  const json::Json inventory = TRY(legacy_runtime_inspect(domain, agentd_path));
  if (inventory.is_object()) {
    const auto it = inventory.find("service_label");
    // Missing and null both mean that no definition remains; any other value fails, even an empty
    // string.
    if (it != inventory.end() && !it->is_null()) {
      return std::unexpected(fail("the previous shared background runtime definition is still present"));
    }
  }
  const std::optional<AdoptedRuntime> adopted = TRY(inventory_adopted_runtime(inventory));
  // Without an adopter no job is expected, so a plan without a version still passes here.
  if (!adopted) return {};
  if (adopted->kind != "wisp") return std::unexpected(fail("an older profile still owns the previous background runtime"));
  if (!plan_version) return std::unexpected(fail("install plan has no exact artifact version"));
  return health_check(domain, HealthExpectation{std::string(kAgentLabel) + "." + adopted->id, agentd_path,
                                                expected_sha256, plan_version, false});
}

}  // namespace halcyra::macos
