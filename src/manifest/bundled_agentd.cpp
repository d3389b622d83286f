/*
 * Turns one untyped JSON value into a macOS record, a Windows record or an invalid one. The text
 * schema picks the reader, which first reads the members and then applies the common rules and its
 * platform's own. The two kinds of failure travel apart: a structural one leaves through the error
 * side of Read, while a broken rule comes back as a successful Read holding InvalidBundledAgentd.
 * read_bundled_agentd wraps this for callers that have only a parsed value, and turns read errors
 * and exceptions into ManifestError.
 */
#include "manifest/bundled_agentd.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"
#include "manifest/truth_reader.hpp"

namespace halcyra::manifest {
namespace {

using json::Json;
using json::ObjectReader;
using json::Read;

// The caller has already matched the schema, so it is not read again. The first member that is
// missing, mistyped or repeated ends the read, so the order here decides which one is reported.
Read<BundledAgentdTruthCommon> read_common(const ObjectReader& r, std::string schema) {
  BundledAgentdTruthCommon c;
  c.schema = std::move(schema);
  c.present = TRY(r.required_bool("present"));
  c.artifact_sha256 = TRY(r.required_text("artifact_sha256"));
  c.path = TRY(r.required_text("path"));
  c.version = TRY(r.required_text("version"));
  c.target = TRY(r.required_text("target"));
  c.arch = TRY(r.required_text("arch"));
  c.sha256 = TRY(r.required_text("sha256"));
  c.inspection_mode = TRY(r.required_text("inspection_mode"));
  return c;
}

// The first common rule the record breaks, if any.
std::optional<std::string_view> common_violation(const BundledAgentdTruthCommon& c) {
  if (!c.present) return "bundled agentd is not present";
  if (!base::is_hex_digits(c.artifact_sha256, 64)) return "artifact_sha256 is not a sha256";
  if (!base::is_hex_digits(c.sha256, 64)) return "sha256 is not a sha256";
  // Blank counts as empty: a version of two spaces is refused, though an accepted value keeps its
  // surrounding white space.
  for (const std::string* field : {&c.path, &c.version, &c.target, &c.arch})
    if (base::trim_unicode_space(*field).empty()) return "path/version/target/arch must be non-empty";
  return std::nullopt;
}

std::optional<std::string_view> macos_violation(const MacosBundledAgentdTruth& t) {
  if (!t.code_signature.verified) return "code signature is not verified";
  if (base::trim_unicode_space(t.code_signature.team_identifier).empty()) return "code signature team identifier is empty";
  if (!t.artifact_detached_signature_present) return "artifact detached signature is absent";
  if (t.inspection_mode != "final_signed_artifact") return "not inspected from the final signed artifact";
  return std::nullopt;
}

std::optional<std::string_view> windows_violation(const WindowsBundledAgentdTruth& t) {
  // Either Git object id length passes, 40 digits for SHA-1 or 64 for SHA-256; an abbreviated id
  // does not.
  if (!base::is_hex_digits(t.full_source_sha, 40) && !base::is_hex_digits(t.full_source_sha, 64))
    return "full_source_sha is not a commit id";
  if (t.authenticode_status != "NotSigned" && t.authenticode_status != "Valid")
    return "authenticode status is not an accepted physical measurement";
  if (t.inspection_mode != "windows_machine_truth_plus_release_import_verify")
    return "not inspected through the Windows machine-truth import verify";
  return std::nullopt;
}

BundledAgentd invalid(std::string message) {
  return InvalidBundledAgentd{InstallerError::manifest(std::move(message))};
}

Read<BundledAgentd> read_macos(const ObjectReader& r, std::string schema) {
  MacosBundledAgentdTruth t;
  static_cast<BundledAgentdTruthCommon&>(t) = TRY(read_common(r, std::move(schema)));
  t.embedded_git_sha = TRY(r.optional_text("embedded_git_sha"));
  const Json* sig = TRY(r.member("code_signature"));
  // member() reports absence as a null pointer, so the required check is made here; a JSON null is
  // present and fails in open() instead.
  if (!sig) return std::unexpected(r.missing("code_signature"));
  const ObjectReader s = TRY(ObjectReader::open(*sig, r.duplicates(), r.pointer_of("code_signature")));
  t.code_signature.kind = TRY(s.required_text("kind"));
  t.code_signature.identifier = TRY(s.optional_text("identifier"));
  t.code_signature.team_identifier = TRY(s.required_text("team_identifier"));
  t.code_signature.verified = TRY(s.required_bool("verified"));
  t.artifact_detached_signature_present = TRY(r.required_bool("artifact_detached_signature_present"));
  // Rules wait until every member is read: a record with present false and no team_identifier is a
  // structural failure, not an invalid record.
  if (auto m = common_violation(t)) return invalid(std::string(*m));
  if (auto m = macos_violation(t)) return invalid(std::string(*m));
  return t;
}

Read<BundledAgentd> read_windows(const ObjectReader& r, std::string schema) {
  WindowsBundledAgentdTruth t;
  static_cast<BundledAgentdTruthCommon&>(t) = TRY(read_common(r, std::move(schema)));
  t.full_source_sha = TRY(r.required_text("full_source_sha"));
  t.authenticode_status = TRY(r.required_text("authenticode_status"));
  if (auto m = common_violation(t)) return invalid(std::string(*m));
  if (auto m = windows_violation(t)) return invalid(std::string(*m));
  return t;
}

}  // namespace

json::Read<BundledAgentd> read_bundled_agentd_at(const Json& value, const json::Duplicates& duplicates,
                                                 const std::string& pointer) {
  // Only a text "schema" member chooses a schema; anything else is an unknown schema, not a
  // structural error.
  std::optional<std::string> schema;
  if (value.is_object()) {
    const ObjectReader r = TRY(ObjectReader::open(value, duplicates, pointer));
    // A repeated schema fails here as a structural error, before either reader is chosen.
    const Json* s = TRY(r.member("schema"));
    if (s && s->is_string()) schema = s->get<std::string>();
    // An empty optional equals no schema name, so the dereference happens only when a text was
    // found.
    if (schema == kMacosTruthSchema) return read_macos(r, std::move(*schema));
    if (schema == kWindowsTruthSchema) return read_windows(r, std::move(*schema));
  }
  if (!schema) return invalid("unknown bundled_agentd schema (no text schema member)");
  // dump() quotes and escapes the name, and the replace handler substitutes bytes that are not
  // UTF-8, where the default handler would throw.
  return invalid("unknown bundled_agentd schema " + Json(*schema).dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<BundledAgentd> read_bundled_agentd(const nlohmann::ordered_json& value) {
  // With no repeats on record, a member can't be refused as a duplicate on this path.
  static const json::Duplicates kNone;
  try {
    auto read = read_bundled_agentd_at(value, kNone, "");
    if (!read) return std::unexpected(InstallerError::manifest("invalid manifest JSON: " + read.error().detail));
    return std::move(*read);
  } catch (const std::exception& e) {
    return std::unexpected(InstallerError::manifest(std::string("invalid manifest JSON: ") + e.what()));
  }
}

}  // namespace halcyra::manifest
