/*
 * Turns the JSON text of agentd's status command into an AgentdIdentity, or into a failure that
 * names the first rule the text breaks. The text is read strictly, and the schema and status are
 * checked before the identity fields. A field is copied into the result after its type and form
 * have passed, and members that are not looked up are ignored.
 */
#include "macos/service/agentd_status.hpp"

#include <algorithm>
#include <cctype>

#include "json/strict_reader.hpp"

namespace halcyra::macos {
namespace {

constexpr std::size_t kMaxDepth = 64;

InstallerError fail(std::string text) { return InstallerError::host_step("agentd_health_identity", std::move(text)); }

// Null stands both for a missing key and for a value that is not an object. The pointer refers
// into the object, so it must not outlive the document.
const json::Json* member(const json::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool string_equals(const json::Json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

// Each dot must close a run of digits and the text must end in a third run. "1.20.3" ends with
// runs at 2 and run at 1 and passes; "1.2" ends with runs at 1, and "1..2" meets a dot while run
// is 0.
bool is_exact_version(std::string_view text) {
  int runs = 0;
  std::size_t run = 0;
  for (const char c : text) {
    if (c == '.') {
      if (run == 0) return false;
      ++runs;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  return run > 0 && runs == 2;
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

Result<AgentdIdentity> parse_agentd_status(std::string_view text) {
  auto doc = json::read_strict(text, kMaxDepth, json::OnRepeat::Stop);
  if (!doc) {
    const auto& e = doc.error();
    std::string why = e.text;
    // These three kinds replace the reader's own text with one that says where or why it stopped;
    // other kinds keep it.
    if (e.kind == json::ReadFailure::Kind::TooDeep) why = "nesting too deep at " + e.pointer;
    if (e.kind == json::ReadFailure::Kind::Repeated) why = "repeated member " + json::child_pointer(e.pointer, e.key);
    if (e.kind == json::ReadFailure::Kind::OutOfMemory) why = "out of memory";
    return std::unexpected(fail("status output is not valid JSON: " + why));
  }
  const json::Json& root = doc->root;
  if (!string_equals(member(root, "schema_version"), "halcyra-agentd-status-v1") ||
      !string_equals(member(root, "status"), "ok")) {
    return std::unexpected(fail("agentd status is not the healthy v1 schema"));
  }
  AgentdIdentity id;
  const json::Json* version = member(root, "version");
  if (!version || !version->is_string() || !is_exact_version(version->get_ref<const std::string&>())) {
    return std::unexpected(fail("invalid agentd version"));
  }
  id.version = version->get<std::string>();
  const json::Json* daemon = member(root, "daemon_identity");
  if (!daemon || !daemon->is_object()) return std::unexpected(fail("agentd status has no daemon_identity"));
  const json::Json* pid = member(*daemon, "pid");
  // The type is tested before the number is read, so a string or a negative pid is refused here.
  // The upper bound, 2^32 - 1, makes the cast below lossless.
  if (!pid || !pid->is_number_unsigned() || pid->get<std::uint64_t>() == 0 ||
      pid->get<std::uint64_t>() > 4294967295ull) {
    return std::unexpected(fail("invalid daemon pid"));
  }
  id.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
  const json::Json* path = member(*daemon, "binary_path");
  if (!path || !path->is_string() || path->get_ref<const std::string&>().empty()) {
    return std::unexpected(fail("invalid daemon binary path"));
  }
  id.binary_path = path->get<std::string>();
  const json::Json* digest = member(*daemon, "binary_sha256");
  if (!digest || !digest->is_string() || !is_sha256_hex(digest->get_ref<const std::string&>())) {
    return std::unexpected(fail("invalid daemon binary sha256"));
  }
  id.binary_sha256 = digest->get<std::string>();
  // is_sha256_hex() accepts both letter cases, so the digest is lowered to one form for later
  // comparison.
  std::ranges::transform(id.binary_sha256, id.binary_sha256.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

}  // namespace halcyra::macos
