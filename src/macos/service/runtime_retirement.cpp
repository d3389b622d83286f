/*
 * Has agentd retire the old shared runtime and keeps the receipt as proof. service_retirement
 * inspects, takes the fingerprint, retires, checks the receipt and saves it, in that order, and
 * the first failure ends the run. The receipt is written last and only after it passed its checks,
 * so a later call that finds it validates it and runs no command.
 */
#include "macos/service/runtime_retirement.hpp"

#include "json/strict_reader.hpp"
#include "plan/paths.hpp"
#include "os/fs/managed_root.hpp"
#include "macos/service/agentd_commands.hpp"
#include "macos/console/command_text.hpp"
#include "macos/service/launch_agent_markers.hpp"
#include "macos/service/legacy_inventory.hpp"

namespace halcyra::macos {
namespace {

constexpr std::size_t kMaxDepth = 64;

InstallerError fail(std::string text) { return InstallerError::host_step("service_retirement", std::move(text)); }

// The receipt covers nothing, or exactly the old service definition at the plist path.
bool covers_exactly(const json::Json& moved, const std::string& plist_path) {
  // An empty list passes as a retirement that moved nothing; two entries fail even when one of
  // them is the plist.
  if (moved.empty()) return true;
  if (moved.size() != 1 || !moved[0].is_object()) return false;
  const json::Json& item = moved[0];
  const auto kind = item.find("kind");
  const auto origin = item.find("origin");
  return kind != item.end() && kind->is_string() && kind->get_ref<const std::string&>() == "service" &&
         origin != item.end() && origin->is_string() &&
         plan::same_path_components(origin->get_ref<const std::string&>(), plist_path);
}

// The version must be the JSON integer 1, so 1.0 or "1" is refused. A root that is not an object
// gives false, so callers can pass any parsed document.
bool schema_one(const json::Json& root) {
  const auto version = root.is_object() ? root.find("schema_version") : root.end();
  return version != root.end() && version->is_number_integer() && version->get<std::int64_t>() == 1;
}

}  // namespace

Result<std::string> accept_retirement_receipt(std::string_view receipt, const std::string& plist_path) {
  auto doc = json::read_strict(receipt, kMaxDepth, json::OnRepeat::Stop);
  if (!doc) return std::unexpected(fail("the previous background runtime returned an unreadable retirement receipt"));
  const json::Json& root = doc->root;
  const auto moved = root.is_object() ? root.find("moved") : root.end();
  if (!root.is_object() || moved == root.end() || !moved->is_array() || !schema_one(root)) {
    return std::unexpected(fail("the previous background runtime returned an incomplete retirement receipt"));
  }
  if (!covers_exactly(*moved, plist_path)) {
    return std::unexpected(fail("the retirement receipt did not cover exactly the previous background runtime"));
  }
  // The text is returned as received and not serialized again, so members that are not checked
  // here survive in the saved marker.
  return std::string(receipt);
}

// Only readability and version are tested; the moved list was matched against the plist path
// before the receipt was saved.
Result<> check_saved_retirement_receipt(std::string_view saved) {
  auto doc = json::read_strict(saved, kMaxDepth, json::OnRepeat::Stop);
  if (!doc) return std::unexpected(fail("saved background-runtime retirement receipt is unreadable"));
  if (!schema_one(doc->root)) {
    return std::unexpected(fail("saved background-runtime retirement receipt has an unsupported version"));
  }
  return {};
}

Result<> service_retirement(const ServiceScope& scope, const std::string& plist_path, const os::fs::PrivateDir& dir) {
  if (TRY(os::fs::private_leaf_exists(dir, leaf::kRetirementReceipt))) {
    return check_saved_retirement_receipt(
        TRY(os::fs::private_leaf_read(dir, leaf::kRetirementReceipt, os::fs::LeafMode::data)));
  }
  const std::string agentd = scope.agentd_path();
  const std::string fingerprint = TRY(inventory_fingerprint(TRY(legacy_runtime_inspect(scope.domain, agentd))));
  const std::string archive = scope.archive_dir();
  TRY(os::fs::secure_mkdir(scope.home, archive));
  const std::string raw = TRY(agentd_legacy_retire(scope.domain, agentd, archive, fingerprint));
  const std::string receipt = TRY(accept_retirement_receipt(trim(raw), plist_path));
  // A kill before this write leaves no receipt, so the next call inspects again and acknowledges a
  // newly read fingerprint.
  return write_marker(dir, leaf::kRetirementReceipt, receipt, scope.durable_write_failed);
}

}  // namespace halcyra::macos
