/*
 * Fetches the old runtime's inventory from agentd and picks out the two facts that the retirement
 * and the switch depend on. The JSON goes from legacy_runtime_inspect through
 * parse_legacy_inventory to the two readers, which take the parsed document and share no state.
 * Parsing accepts a JSON root of any type, so each reader checks for itself the shape it needs.
 */
#include "macos/service/legacy_inventory.hpp"

#include "base/utf8.hpp"
#include "macos/service/agentd_status.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMaxDepth = 64;

InstallerError fail(std::string text) { return InstallerError::host_step("service_retirement", std::move(text)); }

// Missing, of another type and empty all come back as none, so callers need one test. A blank such
// as " " is kept, since nothing is trimmed.
std::optional<std::string> non_empty_string(const json::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<json::Json> legacy_runtime_inspect(const ConsoleDomain& domain, const std::string& agentd_path) {
  if (!base::is_utf8(agentd_path)) return std::unexpected(fail("the verified runtime path cannot be represented safely"));
  const std::string out = TRY(run_expect_success(domain, "service_retirement_inspect", agentd_path,
                                                 {"legacy-runtime", "inspect", "--json"}, 60000ms));
  return parse_legacy_inventory(out);
}

Result<json::Json> parse_legacy_inventory(std::string_view text) {
  auto doc = json::read_strict(text, kMaxDepth, json::OnRepeat::Stop);
  if (!doc) return std::unexpected(fail("the previous background runtime returned an unreadable inventory"));
  return std::move(doc->root);
}

Result<std::string> inventory_fingerprint(const json::Json& inventory) {
  // For a root that is not an object, end() is only a placeholder; the object test below comes
  // first, so it is never dereferenced.
  const auto fingerprint = inventory.is_object() ? inventory.find("fingerprint") : inventory.end();
  if (!inventory.is_object() || fingerprint == inventory.end() || !fingerprint->is_string() ||
      !is_sha256_hex(fingerprint->get_ref<const std::string&>())) {
    return std::unexpected(fail("the previous background runtime returned no exact inventory identity"));
  }
  return fingerprint->get<std::string>();
}

Result<std::optional<AdoptedRuntime>> inventory_adopted_runtime(const json::Json& inventory) {
  if (!inventory.is_object() || !inventory.contains("state")) {
    return std::unexpected(fail("the previous background runtime inventory has no state"));
  }
  const json::Json& state = inventory["state"];
  // No adoption is a normal answer, but only when the member is missing or state is not an object;
  // a present null falls through to the kind error below.
  if (!state.is_object() || !state.contains("adopted_by_runtime")) return std::optional<AdoptedRuntime>{};
  const json::Json& adopted = state["adopted_by_runtime"];
  if (!adopted.is_object()) return std::unexpected(fail("the adopted background runtime has no kind"));
  auto kind = non_empty_string(adopted, "runtime_kind");
  if (!kind) return std::unexpected(fail("the adopted background runtime has no kind"));
  auto id = non_empty_string(adopted, "runtime_id");
  if (!id) return std::unexpected(fail("the adopted background runtime has no identity"));
  return std::optional<AdoptedRuntime>{AdoptedRuntime{std::move(*kind), std::move(*id)}};
}

}  // namespace halcyra::macos
