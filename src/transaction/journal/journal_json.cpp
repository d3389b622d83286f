// The journal's JSON form, both ways.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "transaction/journal/journal.hpp"
#include "transaction/journal/journal_strict_json.hpp"

namespace halcyra::transaction {
namespace {

namespace sj = strict_json;
using Json = sj::Json;

// An empty optional still gives the member, with an explicit null, so the written journal has the
// same set of members whatever is filled in. The readers that go through nullable() turn that null
// back into an empty optional.
template <class T, class F>
Json optional_json(const std::optional<T>& value, F&& to_json) {
  return value ? to_json(*value) : Json(nullptr);
}

// These five names have to stay in step with read_desktop_identity, which requires each of them as
// text and refuses any other member. A member added on one side alone would make a written journal
// unreadable.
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

Json artifact_json(const ArtifactJournal& a) {
  Json j = Json::object();
  j["component"] = a.component;
  j["url"] = a.url;
  j["sha256"] = a.sha256;
  j["sig_url"] = a.sig_url;
  j["downloaded_path"] = a.downloaded_path;
  j["verified_path"] = a.verified_path;
  j["executable"] = a.executable;
  // Null until an identity has been recorded for the artifact; read_artifact takes null and a
  // missing member alike.
  j["installed_identity"] = optional_json(a.installed_identity, identity_json);
  return j;
}

// Actions are stored by name and next as a plain number, so a stored rollback depends on the names
// in kRollbackNames and not on the numeric values of the enum.
Json rollback_json(const RollbackProgress& r) {
  Json j = Json::object();
  Json actions = Json::array();
  for (RollbackAction a : r.actions) actions.push_back(to_string(a));
  j["actions"] = std::move(actions);
  j["next"] = r.next;
  j["in_progress"] =
      optional_json(r.in_progress, [](RollbackAction a) { return Json(to_string(a)); });
  return j;
}

// The caller must have checked that mode and every planned action hold a value, because both are
// dereferenced here without a test. serialize_journal does that check before it calls this.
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
  // The map key becomes the member name, and the record repeats its own component inside. Keys in
  // the map are unique, so no assignment here overwrites an earlier artifact.
  for (const auto& [component, artifact] : t.artifacts)
    artifacts[component] = artifact_json(artifact);
  j["artifacts"] = std::move(artifacts);
  j["owned_paths"] = t.owned_paths;
  return j;
}

// Reading. Each reader takes every member it knows and refuses the rest.

sj::Read<std::optional<std::string>> opt_string(sj::ObjectReader& r, std::string_view key) {
  // nullable() gives a null pointer both for a missing member and for a JSON null, so both read as
  // empty. Any other value that is not a string fails the read.
  if (const Json* v = r.nullable(key)) return TRY(sj::as_string(*v, key));
  return std::nullopt;
}

// Only a missing member defaults to false. A member that is present but null still reaches as_bool
// and is refused, because optional() does not treat null as absent.
sj::Read<bool> opt_bool(sj::ObjectReader& r, std::string_view key) {
  if (const Json* v = r.optional(key)) return sj::as_bool(*v, key);
  return false;
}

// Reads a name through the given parse function and fails on one outside the vocabulary. Text and
// field are dumped as JSON strings, so quotes inside them are escaped; a status of "done" gives:
// unknown variant "done" for "status".
template <class E>
sj::Read<E> enum_value(const Json& value, std::string_view field, std::optional<E> (*parse)(std::string_view)) {
  const std::string text = TRY(sj::as_string(value, field));
  if (auto e = parse(text)) return *e;
  return sj::failure("unknown variant " + Json(text).dump() + " for " + Json(std::string(field)).dump());
}


// All five members are required, and a pid that does not fit in 32 bits fails the read rather than
// being truncated.
sj::Read<DesktopLaunchReceipt> read_receipt(const Json& value) {
  auto r = TRY(sj::ObjectReader::open(value, "desktop_launch_receipt"));
  DesktopLaunchReceipt receipt;
  receipt.transaction_generation =
      TRY(r.text("transaction_generation"));
  receipt.pid = TRY(r.u32("pid"));
  receipt.start_identity = TRY(r.text("start_identity"));
  receipt.executable_path = TRY(r.text("executable_path"));
  receipt.bundle_identifier = TRY(r.text("bundle_identifier"));
  TRY(r.finish());
  return receipt;
}

// The key only labels the record in error messages; component is read from the record itself.
sj::Read<ArtifactJournal> read_artifact(const Json& value, const std::string& key) {
  auto r = TRY(sj::ObjectReader::open(value, "artifact " + Json(key).dump()));
  ArtifactJournal a;
  a.component = TRY(r.text("component"));
  a.url = TRY(r.text("url"));
  a.sha256 = TRY(r.text("sha256"));
  a.sig_url = TRY(r.text("sig_url"));
  a.downloaded_path = TRY(r.text("downloaded_path"));
  a.verified_path = TRY(r.text("verified_path"));
  a.executable = TRY(r.boolean("executable"));
  if (const Json* v = r.nullable("installed_identity")) a.installed_identity = TRY(read_desktop_identity(*v, "installed_identity"));
  TRY(r.finish());
  return a;
}

// Checks names and types only. The relation between next and the number of actions is not looked
// at here.
sj::Read<RollbackProgress> read_rollback(const Json& value) {
  auto r = TRY(sj::ObjectReader::open(value, "rollback"));
  RollbackProgress p;
  // required() and as_array() both return pointers into the parsed document, so the loop walks the
  // elements in place and no temporary has to outlive the expression.
  for (const Json& a : *TRY(sj::as_array(*TRY(r.required("actions")), "actions")))
    p.actions.push_back(TRY(enum_value<RollbackAction>(a, "actions", parse_rollback_action)));
  p.next = TRY(r.u64("next"));
  if (const Json* v = r.nullable("in_progress"))
    p.in_progress = TRY(enum_value<RollbackAction>(*v, "in_progress", parse_rollback_action));
  TRY(r.finish());
  return p;
}

// Members are found by name, so their order in the text does not matter, and the first failure
// ends the read. finish() must stay last: it refuses whatever has not been taken by then, so a new
// member needs its own read above it.
sj::Read<TransactionJournal> read_journal(const Json& value) {
  auto r = TRY(sj::ObjectReader::open(value, "transaction journal"));
  TransactionJournal t;
  t.schema_version = TRY(r.u32("schema_version"));
  t.transaction_generation =
      TRY(r.text("transaction_generation"));
  t.status = TRY(enum_value<TransactionStatus>(*TRY(r.required("status")), "status", parse_transaction_status));
  // Unlike status, an unknown mode does not fail the read. It leaves the optional empty, and
  // serialize_journal later refuses to write such a journal. A missing mode or one that is not a
  // string does fail here.
  t.mode = plan::parse_plan_mode(TRY(r.text("mode")));
  t.manifest_sha256 = TRY(r.text("manifest_sha256"));
  t.installer_target = TRY(r.text("installer_target"));
  t.target_version = TRY(opt_string(r, "target_version"));
  // A missing list reads as empty, but null is refused. An unknown action name still takes its
  // place as an empty entry, so the other actions keep their positions.
  if (const Json* v = r.optional("planned_actions"))
    for (const std::string& name : TRY(sj::as_string_array(*v, "planned_actions")))
      t.planned_actions.push_back(plan::parse_step_action(name));
  if (const Json* v = r.nullable("rollback")) t.rollback = TRY(read_rollback(*v));
  if (const Json* v = r.nullable("phase"))
    t.phase = TRY(enum_value<TransactionPhase>(*v, "phase", parse_transaction_phase));
  t.cleanup_complete = TRY(r.boolean("cleanup_complete"));
  // This flag may be missing and then reads as false, while agentd_had_previous below is required.
  // The same split between opt_bool and boolean() holds for the flags further down.
  t.agentd_attempted = TRY(opt_bool(r, "agentd_attempted"));
  t.agentd_had_previous = TRY(r.boolean("agentd_had_previous"));
  t.service_attempted = TRY(opt_bool(r, "service_attempted"));
  t.installed_via_had_previous =
      TRY(r.boolean("installed_via_had_previous"));
  t.pointer_had_previous = TRY(r.boolean("pointer_had_previous"));
  t.desktop_attempted = TRY(r.boolean("desktop_attempted"));
  t.desktop_launch_attempted = TRY(opt_bool(r, "desktop_launch_attempted"));
  if (const Json* v = r.nullable("desktop_launch_receipt"))
    t.desktop_launch_receipt = TRY(read_receipt(*v));
  t.record_attempted = TRY(r.boolean("record_attempted"));
  t.last_error = TRY(opt_string(r, "last_error"));
  const Json& artifacts = *TRY(r.required("artifacts"));
  // The check has to come before the loop, because key() on an iterator over anything but an
  // object throws in nlohmann::json, and a null would pass as an empty map.
  if (!artifacts.is_object())
    return sj::failure(std::string("invalid type for \"artifacts\": expected an object, found ") +
                       artifacts.type_name());
  // parse() has already refused repeated member names, so emplace does not meet a key twice.
  for (auto it = artifacts.begin(); it != artifacts.end(); ++it)
    t.artifacts.emplace(it.key(), TRY(read_artifact(it.value(), it.key())));
  t.owned_paths = TRY(sj::as_string_array(*TRY(r.required("owned_paths")), "owned_paths"));
  TRY(r.finish());
  return t;
}

// Puts one prefix before every syntax and record failure, for example: invalid transaction
// journal: missing field "status" in transaction journal.
InstallerError invalid(const std::string& detail) {
  return InstallerError::transaction_invariant("invalid transaction journal: " + detail);
}

}  // namespace

Result<std::string> serialize_journal(const TransactionJournal& journal) {
  // A name read from a stored journal that this installer does not know has no text to write back.
  if (!journal.mode || std::ranges::any_of(journal.planned_actions, [](const PlannedAction& a) { return !a; }))
    return std::unexpected(
        InstallerError::transaction_invariant("serialize journal: mode or planned action is unknown"));
  // dump() throws when a string holds invalid UTF-8, and building the tree can throw on
  // allocation. Both become an error result here, so the caller does not see an exception.
  try {
    return journal_json(journal).dump(2);
  } catch (const std::exception& error) {
    return std::unexpected(
        InstallerError::transaction_invariant("serialize journal: " + sj::describe(error)));
  }
}

// Works in three steps: syntax, then schema version, then the records. The reader functions report
// failures as values; the try block below is for exceptions raised by the library underneath them.
Result<TransactionJournal> parse_journal(std::string_view text) {
  auto parsed = sj::parse(text);
  if (!parsed) return std::unexpected(invalid(parsed.error().text));
  const Json& value = *parsed;
  // The schema version is looked at before anything else, so that a journal written by another
  // installer version is named as such rather than as a list of unknown members.
  const Json* version = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("schema_version"); it != value.end()) version = &*it;
  }
  // A top-level value that is not an object also ends here, since version stays null. So does a
  // version written as "5", 5.0 or -5, as none of these is stored as an unsigned integer.
  if (version == nullptr || !version->is_number_unsigned())
    return std::unexpected(InstallerError::transaction_invariant("journal has no schema_version"));
  // Compared at 64 bits, before any narrowing: 4294967301 would become 5 if it were cut to 32 bits
  // first, and would then pass as the current version.
  if (const auto v = version->get<std::uint64_t>(); v != kJournalSchemaVersion)
    return std::unexpected(InstallerError::transaction_invariant(
        "unsupported transaction journal schema_version " + std::to_string(v) +
        ": another installer version wrote it"));
  try {
    auto journal = read_journal(value);
    if (!journal) return std::unexpected(invalid(journal.error().text));
    // The reader's result has another type than this function's, so the journal is moved out
    // explicitly; returning *journal alone would copy it.
    return std::move(*journal);
  } catch (const std::exception& failure) {  // the library's own, an allocation
    return std::unexpected(invalid(sj::describe(failure)));
  }
}

// Every member must be present and a string, so null is refused, while an empty string is
// accepted. Members beyond these five are refused by finish().
strict_json::Read<DesktopInstallIdentity> read_desktop_identity(const strict_json::Json& value, std::string_view what) {
  auto r = TRY(sj::ObjectReader::open(value, std::string(what)));
  DesktopInstallIdentity id;
  id.digest_kind = TRY(r.text("digest_kind"));
  id.digest = TRY(r.text("digest"));
  id.executable = TRY(r.text("executable"));
  id.bundle_identifier = TRY(r.text("bundle_identifier"));
  id.team_identifier = TRY(r.text("team_identifier"));
  TRY(r.finish());
  return id;
}

}  // namespace halcyra::transaction
