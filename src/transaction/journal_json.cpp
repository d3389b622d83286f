// The journal's JSON form, both ways.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "transaction/journal.hpp"
#include "transaction/journal_strict_json.hpp"

namespace halcyra::transaction {
namespace {

namespace sj = strict_json;
using Json = sj::Json;

// An empty optional is written as an explicit null, so the member is present in each record
// written. The converter runs only when there is a value.
template <class T, class F>
Json optional_json(const std::optional<T>& value, F&& to_json) {
  return value ? to_json(*value) : Json(nullptr);
}

// read_identity requires these same five names and refuses others, so a member added here must be
// added there too, or the journal just written could not be read back. The same pairing holds for
// the other writers and readers below.
Json identity_json(const DesktopInstallIdentity& id) {
  Json j = Json::object();
  j["digest_kind"] = id.digest_kind;
  j["digest"] = id.digest;
  j["executable"] = id.executable;
  j["bundle_identifier"] = id.bundle_identifier;
  j["team_identifier"] = id.team_identifier;
  return j;
}

Json receipt_json(const DesktopLaunchReceipt& r) {
  Json j = Json::object();
  j["transaction_generation"] = r.transaction_generation;
  j["pid"] = r.pid;
  j["start_identity"] = r.start_identity;
  j["executable_path"] = r.executable_path;
  j["bundle_identifier"] = r.bundle_identifier;
  return j;
}

// The component is written inside the record as well as being the key under which journal_json
// files it.
Json artifact_json(const ArtifactJournal& a) {
  Json j = Json::object();
  j["component"] = a.component;
  j["url"] = a.url;
  j["sha256"] = a.sha256;
  j["sig_url"] = a.sig_url;
  j["downloaded_path"] = a.downloaded_path;
  j["verified_path"] = a.verified_path;
  j["executable"] = a.executable;
  j["installed_identity"] = optional_json(a.installed_identity, identity_json);
  return j;
}

Json rollback_json(const RollbackProgress& r) {
  Json j = Json::object();
  Json actions = Json::array();
  // The list order must be kept, because next is an index into it: with next at 1, the second name
  // written is the one the cursor points to.
  for (RollbackAction a : r.actions) actions.push_back(to_string(a));
  j["actions"] = std::move(actions);
  j["next"] = r.next;
  j["in_progress"] =
      optional_json(r.in_progress, [](RollbackAction a) { return Json(to_string(a)); });
  return j;
}

// The mode and each planned action are dereferenced without a test, so serialize_journal must have
// refused a journal with an unknown one before this is called.
Json journal_json(const TransactionJournal& t) {
  Json j = Json::object();
  j["schema_version"] = t.schema_version;
  j["transaction_generation"] = t.transaction_generation;
  j["status"] = to_string(t.status);
  j["mode"] = plan::to_text(*t.mode);
  j["manifest_sha256"] = t.manifest_sha256;
  j["installer_target"] = t.installer_target;
  j["target_version"] =
      optional_json(t.target_version, [](const std::string& v) { return Json(v); });
  Json planned = Json::array();
  for (const PlannedAction& a : t.planned_actions) planned.push_back(plan::to_text(*a));
  j["planned_actions"] = std::move(planned);
  j["rollback"] = optional_json(t.rollback, rollback_json);
  j["phase"] = optional_json(t.phase, [](TransactionPhase p) { return Json(to_string(p)); });
  j["cleanup_complete"] = t.cleanup_complete;
  j["agentd_attempted"] = t.agentd_attempted;
  j["agentd_had_previous"] = t.agentd_had_previous;
  j["service_attempted"] = t.service_attempted;
  j["installed_via_had_previous"] = t.installed_via_had_previous;
  j["pointer_had_previous"] = t.pointer_had_previous;
  j["desktop_attempted"] = t.desktop_attempted;
  j["desktop_launch_attempted"] = t.desktop_launch_attempted;
  j["desktop_launch_receipt"] = optional_json(t.desktop_launch_receipt, receipt_json);
  j["record_attempted"] = t.record_attempted;
  j["last_error"] = optional_json(t.last_error, [](const std::string& v) { return Json(v); });
  Json artifacts = Json::object();
  for (const auto& [component, artifact] : t.artifacts)
    artifacts[component] = artifact_json(artifact);
  j["artifacts"] = std::move(artifacts);
  j["owned_paths"] = t.owned_paths;
  return j;
}

// Reading. Each reader takes every member it knows and refuses the rest.

std::optional<std::string> opt_string(sj::ObjectReader& r, std::string_view key) {
  // An absent member and a null one both give an empty optional, which matches the null that
  // optional_json writes.
  if (const Json* v = r.nullable(key)) return sj::as_string(*v, key);
  return std::nullopt;
}

// An absent flag reads as false, meaning that no attempt was recorded. Unlike opt_string, a null
// is not treated as absent but handed to as_bool.
bool opt_bool(sj::ObjectReader& r, std::string_view key) {
  if (const Json* v = r.optional(key)) return sj::as_bool(*v, key);
  return false;
}

// Turns a stored name into its enumerator through the given parser, and throws when the parser
// does not know it. Both names in the message are dumped as JSON strings, so quotes and control
// characters in a damaged journal appear escaped.
template <class E>
E enum_value(const Json& value, std::string_view field,
             std::optional<E> (*parse)(std::string_view)) {
  std::string text = sj::as_string(value, field);
  if (auto e = parse(text)) return *e;
  throw sj::Failure("unknown variant " + Json(text).dump() + " for " +
                    Json(std::string(field)).dump());
}

DesktopInstallIdentity read_identity(const Json& value) {
  sj::ObjectReader r(value, "installed_identity");
  DesktopInstallIdentity id;
  id.digest_kind = sj::as_string(r.required("digest_kind"), "digest_kind");
  id.digest = sj::as_string(r.required("digest"), "digest");
  id.executable = sj::as_string(r.required("executable"), "executable");
  id.bundle_identifier = sj::as_string(r.required("bundle_identifier"), "bundle_identifier");
  id.team_identifier = sj::as_string(r.required("team_identifier"), "team_identifier");
  // Comes after the last member is taken, since it refuses whatever is still untaken.
  r.finish();
  return id;
}

DesktopLaunchReceipt read_receipt(const Json& value) {
  sj::ObjectReader r(value, "desktop_launch_receipt");
  DesktopLaunchReceipt receipt;
  receipt.transaction_generation =
      sj::as_string(r.required("transaction_generation"), "transaction_generation");
  receipt.pid = sj::as_u32(r.required("pid"), "pid");
  receipt.start_identity = sj::as_string(r.required("start_identity"), "start_identity");
  receipt.executable_path = sj::as_string(r.required("executable_path"), "executable_path");
  receipt.bundle_identifier = sj::as_string(r.required("bundle_identifier"), "bundle_identifier");
  r.finish();
  return receipt;
}

ArtifactJournal read_artifact(const Json& value, const std::string& key) {
  // The key goes into the record's name, so an error points to the artifact it came from.
  sj::ObjectReader r(value, "artifact " + Json(key).dump());
  ArtifactJournal a;
  a.component = sj::as_string(r.required("component"), "component");
  a.url = sj::as_string(r.required("url"), "url");
  a.sha256 = sj::as_string(r.required("sha256"), "sha256");
  a.sig_url = sj::as_string(r.required("sig_url"), "sig_url");
  a.downloaded_path = sj::as_string(r.required("downloaded_path"), "downloaded_path");
  a.verified_path = sj::as_string(r.required("verified_path"), "verified_path");
  a.executable = sj::as_bool(r.required("executable"), "executable");
  if (const Json* v = r.nullable("installed_identity")) a.installed_identity = read_identity(*v);
  r.finish();
  return a;
}

RollbackProgress read_rollback(const Json& value) {
  sj::ObjectReader r(value, "rollback");
  RollbackProgress p;
  for (const Json& a : sj::as_array(r.required("actions"), "actions"))
    p.actions.push_back(enum_value<RollbackAction>(a, "actions", parse_rollback_action));
  // Only the type is checked here. Whether the cursor lies within the actions, and agrees with
  // in_progress, is left to check_rollback.
  p.next = sj::as_u64(r.required("next"), "next");
  if (const Json* v = r.nullable("in_progress"))
    p.in_progress = enum_value<RollbackAction>(*v, "in_progress", parse_rollback_action);
  r.finish();
  return p;
}

// Rebuilds the journal from types and names alone; whether the values agree with each other or
// with the plan is for validate_journal. Any failure leaves by exception, which parse_journal
// turns into an error, so no half-filled journal reaches a caller.
TransactionJournal read_journal(const Json& value) {
  sj::ObjectReader r(value, "transaction journal");
  TransactionJournal t;
  // Taken again although parse_journal has already compared it, because finish() would refuse a
  // member that was never taken.
  t.schema_version = sj::as_u32(r.required("schema_version"), "schema_version");
  t.transaction_generation =
      sj::as_string(r.required("transaction_generation"), "transaction_generation");
  t.status =
      enum_value<TransactionStatus>(r.required("status"), "status", parse_transaction_status);
  // Unlike the status, an unknown mode is not refused at this point: it is kept as an empty value,
  // which serialize_journal will not write back.
  t.mode = plan::parse_plan_mode(sj::as_string(r.required("mode"), "mode"));
  t.manifest_sha256 = sj::as_string(r.required("manifest_sha256"), "manifest_sha256");
  t.installer_target = sj::as_string(r.required("installer_target"), "installer_target");
  t.target_version = opt_string(r, "target_version");
  // A journal without this member loads with an empty list, which check_planned_actions then
  // refuses with its own message. An unknown action name is kept as an empty entry and refused
  // there too.
  if (const Json* v = r.optional("planned_actions"))
    for (const std::string& name : sj::as_string_array(*v, "planned_actions"))
      t.planned_actions.push_back(plan::parse_step_action(name));
  if (const Json* v = r.nullable("rollback")) t.rollback = read_rollback(*v);
  if (const Json* v = r.nullable("phase"))
    t.phase = enum_value<TransactionPhase>(*v, "phase", parse_transaction_phase);
  t.cleanup_complete = sj::as_bool(r.required("cleanup_complete"), "cleanup_complete");
  // This flag, service_attempted and desktop_launch_attempted may be absent; the other flags are
  // required, so leaving one of those out fails the whole read.
  t.agentd_attempted = opt_bool(r, "agentd_attempted");
  t.agentd_had_previous = sj::as_bool(r.required("agentd_had_previous"), "agentd_had_previous");
  t.service_attempted = opt_bool(r, "service_attempted");
  t.installed_via_had_previous =
      sj::as_bool(r.required("installed_via_had_previous"), "installed_via_had_previous");
  t.pointer_had_previous = sj::as_bool(r.required("pointer_had_previous"), "pointer_had_previous");
  t.desktop_attempted = sj::as_bool(r.required("desktop_attempted"), "desktop_attempted");
  t.desktop_launch_attempted = opt_bool(r, "desktop_launch_attempted");
  if (const Json* v = r.nullable("desktop_launch_receipt"))
    t.desktop_launch_receipt = read_receipt(*v);
  t.record_attempted = sj::as_bool(r.required("record_attempted"), "record_attempted");
  t.last_error = opt_string(r, "last_error");
  const Json& artifacts = r.required("artifacts");
  // Without this test a null or an empty array would pass through the loop below without a single
  // turn and load as a journal with no artifacts.
  if (!artifacts.is_object())
    throw sj::Failure(std::string("invalid type for \"artifacts\": expected an object, found ") +
                      artifacts.type_name());
  for (auto it = artifacts.begin(); it != artifacts.end(); ++it)
    t.artifacts.emplace(it.key(), read_artifact(it.value(), it.key()));
  t.owned_paths = sj::as_string_array(r.required("owned_paths"), "owned_paths");
  r.finish();
  return t;
}

InstallerError invalid(const std::string& detail) {
  return InstallerError::transaction_invariant("invalid transaction journal: " + detail);
}

}  // namespace

Result<std::string> serialize_journal(const TransactionJournal& journal) {
  // A name read from a stored journal that this installer does not know has no text to write back.
  if (!journal.mode || std::ranges::any_of(journal.planned_actions, [](const PlannedAction& a) { return !a; }))
    return std::unexpected(
        InstallerError::transaction_invariant("serialize journal: mode or planned action is unknown"));
  // dump throws when a string is not valid UTF-8, which a path or an error text may contain, so
  // the exception is caught and returned as an error.
  try {
    return journal_json(journal).dump(2);
  } catch (const std::exception& error) {
    return std::unexpected(
        InstallerError::transaction_invariant("serialize journal: " + sj::describe(error)));
  }
}

// Works in two stages: the text becomes a JSON value and its version is compared, and only then
// are the members read. Failures of either stage come back as transaction invariant errors.
Result<TransactionJournal> parse_journal(std::string_view text) {
  Json value;
  try {
    value = sj::parse(text);
  } catch (const sj::Failure& failure) {
    return std::unexpected(invalid(failure.what()));
  }
  // The schema version is looked at before anything else, so that a journal written by another
  // installer version is named as such rather than as a list of unknown members.
  const Json* version = nullptr;
  // A root that is not an object leaves version null and is reported as having no schema_version.
  if (value.is_object()) {
    if (auto it = value.find("schema_version"); it != value.end()) version = &*it;
  }
  // A version that is negative, fractional or quoted gets the same answer as a missing one.
  if (version == nullptr || !version->is_number_unsigned())
    return std::unexpected(InstallerError::transaction_invariant("journal has no schema_version"));
  // Read at 64 bits so that a large number is not cut down to a supported one: 4294967297 narrowed
  // to 32 bits would become 1.
  if (const auto v = version->get<std::uint64_t>(); v != kJournalSchemaVersion)
    return std::unexpected(InstallerError::transaction_invariant(
        "unsupported transaction journal schema_version " + std::to_string(v) +
        ": another installer version wrote it"));
  // Catches std::exception rather than Failure alone, so an error thrown by the JSON library or
  // the standard library while reading also becomes a returned error.
  try {
    return read_journal(value);
  } catch (const std::exception& failure) {
    return std::unexpected(invalid(sj::describe(failure)));
  }
}

}  // namespace halcyra::transaction
