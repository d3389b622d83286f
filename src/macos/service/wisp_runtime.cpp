/*
 * Switches the Wisp that adopted the old shared runtime onto a launchd job of its own, and back.
 * Prepare derives a transition from the roster, saves the prior roster and plist as markers and
 * writes the new plist; activate starts the job, proves it healthy and updates the roster; confirm
 * reads that entry back; rollback undoes the switch from the markers. The later phases load the
 * saved transition instead of deriving it again, so a roster edited in between cannot change the
 * label or paths. The old label must be booted out between prepare and activate.
 */
#include "macos/service/wisp_runtime.hpp"

#include <cstdlib>
#include <vector>

#include "base/path.hpp"
#include "base/utf8.hpp"
#include "json/strict_reader.hpp"
#include "os/fs/fs_util.hpp"
#include "os/fs/managed_file.hpp"
#include "macos/console/command_text.hpp"
#include "macos/service/health_check.hpp"
#include "macos/service/launch_agent_markers.hpp"
#include "macos/launchd/launchctl.hpp"
#include "macos/service/legacy_inventory.hpp"
#include "macos/launchd/plist_text.hpp"

namespace halcyra::macos {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMaxDepth = 64;
// The order must match the values arrays in serialize_transition and
// parse_adopted_runtime_transition, which pair with these names by index. A swap in one place
// would put, say, the endpoint into data_dir without an error.
constexpr const char* kMembers[] = {"wisp_id",       "display_name",  "data_dir",        "ipc_transport",
                                    "ipc_endpoint",  "service_label", "service_manifest"};

InstallerError prepare_error(std::string text) {
  return InstallerError::host_step("adopted_runtime_prepare", std::move(text));
}
InstallerError activate_error(std::string text) {
  return InstallerError::host_step("adopted_runtime_activate", std::move(text));
}

// A present string member: a JSON string whose trimmed text is not empty (the untrimmed text is used).
std::optional<std::string> present(const json::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || trim(it->get_ref<const std::string&>()).empty()) return std::nullopt;
  return it->get<std::string>();
}

// Absolute, inside the home component by component, and without "..": a ".." could climb out of
// the home after the prefix matched, and the plist keeps ".." as written.
bool inside_home(std::string_view path, std::string_view home) {
  if (!path.starts_with('/')) return false;
  const auto p = base::path_names(path);
  const auto h = base::path_names(home);
  // Comparing components rather than characters rejects a sibling: with home "/Users/u", the path
  // "/Users/u2/data" starts with the same text, but "u2" differs from "u". The home itself is
  // accepted. The size test comes first so that std::equal does not read past the end of p.
  if (p.size() < h.size() || !std::equal(h.begin(), h.end(), p.begin())) return false;
  return std::ranges::none_of(p, [](std::string_view c) { return c == ".."; });
}

// The label also becomes part of the plist's file name, so leaving out the slash keeps the
// manifest directly in LaunchAgents. The limit of 255 counts the whole label, prefix included.
bool safe_label(std::string_view label) {
  if (label.empty() || label.size() > 255) return false;
  return std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Rebuilds the path from its components with one slash before each; a path without components
// gives "/". Only the rendered plist uses this form, while the transition keeps data_dir as the
// roster has it.
std::string normalized(std::string_view path) {
  std::string out;
  for (const std::string_view c : base::path_names(path)) out += "/" + std::string(c);
  return out.empty() ? "/" : out;
}

// The caller passes the error builder, so an unreadable roster is reported under the caller's
// step. A failed read is passed on unchanged.
Result<json::Json> read_roster(const ServiceScope& scope, InstallerError (*error)(std::string)) {
  const std::string bytes = TRY(os::fs::secure_read(scope.home, scope.roster_path(), os::fs::kMaxRecordBytes));
  auto doc = json::read_strict(bytes, kMaxDepth, json::OnRepeat::Stop);
  if (!doc) return std::unexpected(error("the saved Wisp roster is unreadable"));
  return std::move(doc->root);
}

// Not found (the file or a directory on the way): none; present: bytes and mode.
struct SavedFile {
  std::string bytes;
  std::uint32_t mode = 0;
};
Result<std::optional<SavedFile>> existing_file(const ServiceScope& scope, const std::string& path) {
  // Absence is an answer here, not an error; a failed lookup, read or mode query still ends the
  // caller.
  if (!TRY(os::fs::secure_exists(scope.home, path))) return std::optional<SavedFile>{};
  SavedFile file{TRY(os::fs::secure_read(scope.home, path, os::fs::kMaxRecordBytes)), TRY(os::fs::secure_mode(scope.home, path))};
  return std::optional<SavedFile>{std::move(file)};
}

// The first object of `wisps` whose "wisp_id" is `id` and that is not archived.
const json::Json* active_record(const json::Json& wisps, const std::string& id) {
  if (!wisps.is_array()) return nullptr;
  for (const json::Json& w : wisps) {
    if (!w.is_object()) continue;
    const auto wid = w.find("wisp_id");
    const auto archived = w.find("archived");
    if (wid == w.end() || !wid->is_string() || wid->get_ref<const std::string&>() != id) continue;
    // Only a boolean true hides a record; a missing member or one of another type leaves it
    // active. If the first of two records with the same id is archived and the second is not, the
    // second is returned. The pointer refers into `wisps` and is valid only as long as that
    // document lives.
    if (archived != w.end() && archived->is_boolean() && archived->get<bool>()) continue;
    return &w;
  }
  return nullptr;
}

// Whether the roster's active record of the Wisp names `label` as its managed runtime.
bool roster_names_managed(const json::Json& roster, const std::string& id, const std::string& label) {
  // The contains test has to come first, because operator[] on a const document must not be used
  // with a missing key.
  if (!roster.is_object() || !roster.contains("wisps")) return false;
  const json::Json* record = active_record(roster["wisps"], id);
  if (!record) return false;
  const auto service = record->find("service_label");
  const auto managed = record->find("service_managed");
  // The right label alone is not enough: with service_managed missing, false or not a boolean the
  // answer is no.
  return service != record->end() && service->is_string() && service->get_ref<const std::string&>() == label &&
         managed != record->end() && managed->is_boolean() && managed->get<bool>();
}

// Serves both the write and the comparison in switched_earlier, so the two cannot drift apart. The
// agentd path comes from the opened home, the home and user name in the plist from the console
// user.
std::string rendered_plist(const ServiceScope& scope, const AdoptedRuntimeTransition& t, bool idle_stop_override) {
  return render_wisp_runtime_plist(t, scope.agentd_path(), scope.domain.user.home, scope.domain.user.name,
                                   idle_stop_override);
}

Result<> write_plist(const ServiceScope& scope, const AdoptedRuntimeTransition& t) {
  return os::fs::secure_atomic_write(scope.home, t.service_manifest, rendered_plist(scope, t, idle_stop_overridden()), 0600);
}

// With the Wisp's own label running, whether an earlier run's switch stands (so this run restarts
// it onto the new binary) rather than two runtimes sharing the Wisp's data: launchd no longer knows
// the old shared label, agentd reports no old service definition and its plist is gone, the roster
// names the Wisp's own label as managed, and the Wisp's plist is exactly one this installer writes
// (with or without the idle-stop override), mode 0600. Anything else keeps the refusal.
Result<bool> switched_earlier(const ServiceScope& scope, const json::Json& inventory, std::string_view roster_text,
                              const AdoptedRuntimeTransition& t) {
  if (TRY(service_registered(scope.domain, kAgentLabel))) return false;
  const auto definition = inventory.find("service_label");
  if (definition != inventory.end() && !definition->is_null()) return false;
  // An old plist counts against the switch even when it is not loaded, since launchd would load it
  // from this directory at the next login.
  if (TRY(existing_file(scope, scope.plist_path()))) return false;
  const auto roster = json::read_strict(roster_text, kMaxDepth, json::OnRepeat::Stop);
  if (!roster || !roster_names_managed(roster->root, t.wisp_id, t.service_label)) return false;
  const std::optional<SavedFile> plist = TRY(existing_file(scope, t.service_manifest));
  if (!plist || plist->mode != 0600) return false;
  // The override may have been set in the earlier run and not in this one, or the reverse, so both
  // renderings are accepted. Any other difference, such as a hand edit or a display name changed
  // in the roster since, gives false.
  return plist->bytes == rendered_plist(scope, t, false) || plist->bytes == rendered_plist(scope, t, true);
}

// The replacement job is registered and its definition on disk is still the one it was loaded from
// (the saved previous plist): a restart (kickstart -k) moves it onto the new binary. A changed
// definition is booted out and bootstrapped again so that launchd reads it.
Result<bool> restart_in_place(const ServiceScope& scope, const os::fs::PrivateDir& dir, const AdoptedRuntimeTransition& t) {
  // Without a saved plist there is nothing to compare the loaded job with, so it is loaded anew.
  if (!TRY(os::fs::private_leaf_exists(dir, leaf::kPlistPrevious))) return false;
  const std::string before = TRY(os::fs::private_leaf_read(dir, leaf::kPlistPrevious, os::fs::LeafMode::data));
  const std::optional<SavedFile> now = TRY(existing_file(scope, t.service_manifest));
  // Prepare has already written the new plist, so equality means that the write changed nothing.
  // If the earlier run had the idle-stop override and this one has not, the bytes differ, and a
  // plain restart would keep the old environment.
  return now && now->bytes == before;
}

// Starts the replacement job (bootstrap unless launchd knows it; with `restart`, a job launchd
// already runs is restarted onto the binary now at the agentd path) and proves it healthy.
Result<> start_replacement(const ServiceScope& scope, const os::fs::PrivateDir& dir, const AdoptedRuntimeTransition& t,
                           bool restart, bool restored) {
  // With `restart` false a registered job is left alone. This matters when activate is repeated
  // after a kill between the bootstrap and the activated marker: the job is then already the new
  // one and only the health check remains.
  bool registered = TRY(service_registered(scope.domain, t.service_label));
  if (restart && registered) {
    if (TRY(restart_in_place(scope, dir, t))) {
      TRY(service_restart(scope.domain, t.service_label, "adopted_runtime_restart"));
    } else {
      TRY(install_launch_purge(scope.domain, t.service_label));
      // The purge has taken the label out of launchd, so the bootstrap below has to load it again.
      registered = false;
    }
  }
  if (!registered) {
    TRY(run_expect_success(scope.domain, "adopted_runtime_bootstrap", scope.domain.layout.launchctl,
                           {"bootstrap", domain_target(scope.domain), t.service_manifest}, 5000ms));
  }
  const std::string agentd = scope.agentd_path();
  // The digest is taken from the file that is at the agentd path now, so the check ties the
  // running job to the installed binary. The version is left open.
  const std::string digest = TRY(agentd_sha256(scope.home, agentd));
  return health_check(scope.domain, HealthExpectation{t.service_label, agentd, digest, std::nullopt, restored});
}

// Whether the rollback may put the saved roster back: the roster is still what the activation
// wrote, or the saved bytes, or the activation never wrote (then nothing of ours can be lost). A
// roster edited after the switch is the user's (or agentd's) and is kept as they left it.
Result<bool> roster_still_ours(const ServiceScope& scope, const os::fs::PrivateDir& dir, const std::string& previous) {
  // A missing marker proves that the roster was not written, because activate saves the marker
  // before it touches the file.
  if (!TRY(os::fs::private_leaf_exists(dir, leaf::kRegistryWritten))) return true;
  const std::string written = TRY(os::fs::private_leaf_read(dir, leaf::kRegistryWritten, os::fs::LeafMode::data));
  const std::optional<SavedFile> now = TRY(existing_file(scope, scope.roster_path()));
  // The written text matches after a finished switch; the previous text matches after a kill
  // between the marker and the roster write, or when the rollback is repeated. A roster deleted
  // since then counts as changed and is not brought back.
  return now && (now->bytes == written || now->bytes == previous);
}

// Prepare leaves this marker only when launchd already knew the Wisp's label. Activate uses it to
// choose a restart, rollback to decide whether the job has to run again.
Result<bool> was_running(const os::fs::PrivateDir& dir) {
  if (!TRY(os::fs::private_leaf_exists(dir, leaf::kWasRunning))) return false;
  TRY(expect_marker(dir, leaf::kWasRunning, "running\n"));
  return true;
}

}  // namespace

// Works on the text alone and writes nothing. Prepare calls it before its first marker, so a
// roster refused here leaves no trace of a switch.
Result<AdoptedRuntimeTransition> transition_from_roster(std::string_view roster_text, const std::string& id,
                                                        const std::string& home) {
  auto doc = json::read_strict(roster_text, kMaxDepth, json::OnRepeat::Stop);
  if (!doc) return std::unexpected(prepare_error("the saved Wisp roster is unreadable"));
  const json::Json& roster = doc->root;
  if (!roster.is_object()) return std::unexpected(prepare_error("the saved Wisp roster is unreadable"));
  const auto schema = roster.find("schema_version");
  const auto default_wisp = roster.find("default_wisp");
  // Only the default Wisp can be switched: with default_wisp "a" and the adopted id "b" the call
  // fails, even if b has a complete record.
  if (schema == roster.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 2 ||
      default_wisp == roster.end() || !default_wisp->is_string() || default_wisp->get_ref<const std::string&>() != id) {
    return std::unexpected(prepare_error("the saved Wisp roster does not identify the adopted runtime as its default"));
  }
  const auto wisps = roster.find("wisps");
  if (wisps == roster.end() || !wisps->is_array()) {
    return std::unexpected(prepare_error("the saved Wisp roster has no runtime records"));
  }
  const json::Json* record = active_record(*wisps, id);
  if (!record) return std::unexpected(prepare_error("the adopted Wisp has no active roster record"));
  AdoptedRuntimeTransition t;
  t.wisp_id = id;
  auto data_dir = present(*record, "data_dir");
  if (!data_dir) return std::unexpected(prepare_error("the adopted Wisp has no valid data_dir"));
  if (!inside_home(*data_dir, home)) {
    return std::unexpected(prepare_error("the adopted Wisp data location is outside this user"));
  }
  auto transport = present(*record, "ipc_transport");
  if (!transport) return std::unexpected(prepare_error("the adopted Wisp has no valid ipc_transport"));
  // Other transports must be refused here, because the plist renderer treats everything except
  // "uds" as tcp.
  if (*transport != "uds" && *transport != "tcp") {
    return std::unexpected(prepare_error("the adopted Wisp uses an unsupported local connection"));
  }
  auto endpoint = present(*record, "ipc_endpoint");
  if (!endpoint) return std::unexpected(prepare_error("the adopted Wisp has no valid ipc_endpoint"));
  t.data_dir = std::move(*data_dir);
  t.ipc_transport = std::move(*transport);
  t.ipc_endpoint = std::move(*endpoint);
  // The display name is the one optional member; when it is missing or blank the id stands in.
  t.display_name = present(*record, "display_name").value_or(id);
  t.service_label = std::string(kAgentLabel) + "." + id;
  // The id is only known to be non-empty, so this test is what keeps a slash or other odd
  // characters out of the manifest path built below.
  if (!safe_label(t.service_label)) {
    return std::unexpected(prepare_error("the adopted Wisp identity cannot form a safe runtime label"));
  }
  t.service_manifest = home + "/Library/LaunchAgents/" + t.service_label + ".plist";
  return t;
}

Result<std::string> serialize_transition(const AdoptedRuntimeTransition& t) {
  json::Json doc = json::Json::object();
  const std::string* values[] = {&t.wisp_id,      &t.display_name,  &t.data_dir,        &t.ipc_transport,
                                 &t.ipc_endpoint, &t.service_label, &t.service_manifest};
  for (std::size_t i = 0; i < std::size(kMembers); ++i) {
    // dump() throws on text that is not UTF-8; testing each value first turns that into an
    // ordinary error.
    if (!base::is_utf8(*values[i])) return std::unexpected(prepare_error("the Wisp runtime transition could not be saved"));
    doc[kMembers[i]] = *values[i];
  }
  return doc.dump();
}

Result<AdoptedRuntimeTransition> load_adopted_runtime_transition(const os::fs::PrivateDir& dir) {
  const auto unreadable = [] {
    return std::unexpected(
        InstallerError::host_step("adopted_runtime_transition", "saved Wisp runtime transition is unreadable"));
  };
  auto bytes = os::fs::private_leaf_read(dir, leaf::kTransition, os::fs::LeafMode::data);
  // A missing leaf, a failed read and bad content give the same error, so callers that can go on
  // without a transition test for the leaf first.
  if (!bytes) return unreadable();
  return parse_adopted_runtime_transition(*bytes);
}

Result<AdoptedRuntimeTransition> parse_adopted_runtime_transition(std::string_view text) {
  const auto unreadable = [] {
    return std::unexpected(
        InstallerError::host_step("adopted_runtime_transition", "saved Wisp runtime transition is unreadable"));
  };
  auto doc = json::read_strict(text, kMaxDepth, json::OnRepeat::Stop);
  if (!doc || !doc->root.is_object()) return unreadable();
  AdoptedRuntimeTransition t;
  std::string* values[] = {&t.wisp_id,      &t.display_name,  &t.data_dir,        &t.ipc_transport,
                           &t.ipc_endpoint, &t.service_label, &t.service_manifest};
  for (std::size_t i = 0; i < std::size(kMembers); ++i) {
    // Each name in kMembers is required, but an empty string passes and further members are
    // ignored. The values are not validated again; transition_from_roster did that before they
    // were saved.
    const auto it = doc->root.find(kMembers[i]);
    if (it == doc->root.end() || !it->is_string()) return unreadable();
    *values[i] = it->get<std::string>();
  }
  return t;
}

// Reads the environment of the installer itself. A blank value, or one that is not UTF-8, counts
// as not set.
bool idle_stop_overridden() {
  const char* value = std::getenv("HALCYRA_WISP_IDLE_STOP_SECS");
  return value && base::is_utf8(value) && !trim(value).empty();
}

// The output depends only on the arguments, and switched_earlier and restart_in_place rely on that
// when they compare bytes. Changing even a space here makes plists from earlier runs
// unrecognizable, and prepare would then refuse a Wisp that is already running under its own
// label.
std::string render_wisp_runtime_plist(const AdoptedRuntimeTransition& t, const std::string& agentd_path,
                                      const std::string& home, const std::string& user, bool idle_stop_override) {
  const std::string data = normalized(t.data_dir);
  const std::string log = data + "/logs/agentd.log";
  const std::string transport = t.ipc_transport == "uds" ? "uds" : "tcp";
  // The map sorts by key, so the text does not depend on the order in which entries are added here
  // or below.
  std::map<std::string, std::string> env = {
      {"HALCYRA_DATA_DIR", data},      {"HALCYRA_WISP_DISPLAY_NAME", t.display_name},
      {"HALCYRA_IPC_TRANSPORT", transport}, {"HALCYRA_WISP_RECORD_TRANSPORT", transport},
      {"HOME", home},                  {"LOGNAME", user},
      {"USER", user},
  };
  // With an override the key is left out and its value is not copied, so two runs with different
  // override values still render the same plist.
  if (!idle_stop_override) env["HALCYRA_WISP_IDLE_STOP_SECS"] = "0";
  if (transport != "uds") env["HALCYRA_IPC_ADDR"] = t.ipc_endpoint;

  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n";
  out += "<key>Label</key><string>" + xml_escape(t.service_label) + "</string>\n";
  out += "<key>ProgramArguments</key><array>";
  // Each argument is an element of its own, so a path with spaces needs no quoting; launchd starts
  // the program without a shell.
  for (const std::string& arg : {agentd_path, std::string("serve"), std::string("--watchdog"),
                                 std::string("--log-file"), log}) {
    out += "<string>" + xml_escape(arg) + "</string>";
  }
  out += "</array>\n<key>EnvironmentVariables</key><dict>";
  for (const auto& [name, value] : env) out += "<key>" + xml_escape(name) + "</key><string>" + xml_escape(value) + "</string>";
  out += "</dict>\n<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>\n";
  out += "<key>StandardOutPath</key><string>" + xml_escape(log) + "</string><key>StandardErrorPath</key><string>" + xml_escape(log) +
         "</string>\n";
  out += "</dict></plist>\n";
  return out;
}

Result<bool> adopted_runtime_prepare(const ServiceScope& scope, const os::fs::PrivateDir& dir) {
  bool& failed = scope.durable_write_failed;
  // A saved transition means that the snapshots further down are complete. They must not be taken
  // again, because the plist on disk may already be the new one and saving it would lose the
  // original. Only the plist write and its marker are made up for.
  if (TRY(os::fs::private_leaf_exists(dir, leaf::kTransition))) {
    const AdoptedRuntimeTransition t = TRY(load_adopted_runtime_transition(dir));
    if (TRY(os::fs::private_leaf_exists(dir, leaf::kPrepared))) return true;
    TRY(write_plist(scope, t));
    TRY(write_marker(dir, leaf::kPrepared, "prepared\n", failed));
    return true;
  }
  const json::Json inventory = TRY(legacy_runtime_inspect(scope.domain, scope.agentd_path()));
  const std::optional<AdoptedRuntime> adopted = TRY(inventory_adopted_runtime(inventory));
  // False tells the caller that there is nothing to switch; no marker has been written at this
  // point.
  if (!adopted) return false;
  if (adopted->kind != "wisp") {
    return std::unexpected(
        prepare_error("the previous background runtime belongs to an older profile and cannot be switched automatically"));
  }
  const std::string roster = TRY(os::fs::secure_read(scope.home, scope.roster_path(), os::fs::kMaxRecordBytes));
  const AdoptedRuntimeTransition t = TRY(transition_from_roster(roster, adopted->id, scope.home.path));
  const bool running = TRY(service_probe(scope.domain, t.service_label)).has_value();
  if (running && !TRY(switched_earlier(scope, inventory, roster, t))) {
    return std::unexpected(
        prepare_error("the replacement Wisp runtime is already active while the previous runtime still owns the same data"));
  }
  // The prior state is saved first, then the transition, then the new plist is written. Rollback
  // starts by loading the transition, so once that succeeds the saved roster and plist state exist
  // too. In another order a kill could leave a replaced plist with no record of the old one.
  TRY(write_marker(dir, leaf::kRegistryPrevious, roster, failed));
  const std::optional<SavedFile> previous = TRY(existing_file(scope, t.service_manifest));
  if (!previous) {
    // Absence gets a marker of its own, so rollback removes the new plist on evidence and does not
    // take a lost snapshot for a plist that never existed.
    TRY(write_marker(dir, leaf::kPlistWasAbsent, "absent\n", failed));
  } else {
    // Any other mode stops the run while the plist is still untouched and no transition is saved.
    if (previous->mode != 0600 && previous->mode != 0644) {
      return std::unexpected(prepare_error("the replacement Wisp runtime has an unsupported saved mode"));
    }
    TRY(write_marker(dir, leaf::kPlistPrevious, previous->bytes, failed));
    TRY(write_marker(dir, leaf::kPlistPreviousMode, os::fs::octal4(previous->mode) + "\n", failed));
  }
  if (running) TRY(write_marker(dir, leaf::kWasRunning, "running\n", failed));
  const std::string saved = TRY(serialize_transition(t));
  TRY(write_marker(dir, leaf::kTransition, saved, failed));
  TRY(write_plist(scope, t));
  // Comes after the plist write, so a kill between the two only makes the next call write the same
  // plist again.
  TRY(write_marker(dir, leaf::kPrepared, "prepared\n", failed));
  return true;
}

Result<> adopted_runtime_activate(const ServiceScope& scope, const os::fs::PrivateDir& dir) {
  const AdoptedRuntimeTransition t = TRY(load_adopted_runtime_transition(dir));
  // The replacement uses the same data as the old runtime, so it must not start while launchd
  // still knows the old label.
  if (TRY(service_probe(scope.domain, kAgentLabel))) {
    return std::unexpected(activate_error("the previous background runtime is still active"));
  }
  // The marker covers only the start and the health check. The roster update below runs on each
  // call, so a kill after the marker is made good by calling again.
  if (!TRY(os::fs::private_leaf_exists(dir, leaf::kActivated))) {
    TRY(start_replacement(scope, dir, t, TRY(was_running(dir)), false));
    TRY(write_marker(dir, leaf::kActivated, "active\n", scope.durable_write_failed));
  }
  // The roster is read from disk and not from the saved copy, so changes made since prepare are
  // kept; only the two service members are set.
  json::Json roster = TRY(read_roster(scope, activate_error));
  if (!roster.is_object() || !roster.contains("wisps") || !roster["wisps"].is_array()) {
    return std::unexpected(activate_error("the saved Wisp roster has no runtime records"));
  }
  json::Json* record = nullptr;
  for (json::Json& w : roster["wisps"]) {
    if (!w.is_object()) continue;
    const auto wid = w.find("wisp_id");
    if (wid != w.end() && wid->is_string() && wid->get_ref<const std::string&>() == t.wisp_id) {
      record = &w;
      break;
    }
  }
  if (!record) return std::unexpected(activate_error("the adopted Wisp disappeared during the runtime switch"));
  (*record)["service_label"] = t.service_label;
  (*record)["service_managed"] = true;
  std::string text;
  // dump() throws if a string in the roster is not UTF-8; the exception becomes a Result error and
  // the file stays as it was.
  try {
    text = roster.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(activate_error("the updated Wisp roster could not be saved"));
  }
  // The marker has to come first. A kill between the two writes then leaves the saved bytes on
  // disk, which roster_still_ours accepts. With the roster first, a kill would hide that it had
  // been written, and rollback could overwrite an edit made afterwards.
  TRY(write_marker(dir, leaf::kRegistryWritten, text, scope.durable_write_failed));
  return os::fs::secure_atomic_write(scope.home, scope.roster_path(), text, 0600);
}

Result<> adopted_runtime_confirm(const ServiceScope& scope, const os::fs::PrivateDir& dir) {
  // Without both markers no switch was completed, so there is no roster entry to demand and the
  // call succeeds.
  if (!TRY(os::fs::private_leaf_exists(dir, leaf::kTransition)) || !TRY(os::fs::private_leaf_exists(dir, leaf::kActivated))) {
    return {};
  }
  const AdoptedRuntimeTransition t = TRY(load_adopted_runtime_transition(dir));
  const json::Json roster = TRY(read_roster(scope, activate_error));
  // Tests what is on disk now, so a record that was removed, archived or given another label since
  // activate fails here.
  if (!roster_names_managed(roster, t.wisp_id, t.service_label)) {
    return std::unexpected(activate_error("the adopted Wisp disappeared during the runtime switch"));
  }
  return {};
}

Result<> adopted_runtime_rollback(const ServiceScope& scope, const os::fs::PrivateDir& dir) {
  const AdoptedRuntimeTransition t = TRY(load_adopted_runtime_transition(dir));
  // The job is unloaded before its definition changes, so a start further down is a fresh
  // bootstrap that reads the restored plist.
  TRY(install_launch_purge(scope.domain, t.service_label));
  if (TRY(os::fs::private_leaf_exists(dir, leaf::kPlistPrevious))) {
    const std::string bytes = TRY(os::fs::private_leaf_read(dir, leaf::kPlistPrevious, os::fs::LeafMode::data));
    // The mode is read and parsed before the write, so a bad mode marker ends the rollback with
    // the plist untouched.
    const std::uint32_t mode =
        TRY(parse_saved_mode(TRY(os::fs::private_leaf_read(dir, leaf::kPlistPreviousMode, os::fs::LeafMode::data))));
    TRY(os::fs::secure_atomic_write(scope.home, t.service_manifest, bytes, mode));
  } else if (TRY(os::fs::private_leaf_exists(dir, leaf::kPlistWasAbsent))) {
    TRY(os::fs::secure_remove(scope.home, t.service_manifest));
  } else {
    return std::unexpected(InstallerError::host_step("adopted_runtime_rollback",
                                                     "the replacement Wisp runtime has no saved prior definition state"));
  }
  const std::string roster = TRY(os::fs::private_leaf_read(dir, leaf::kRegistryPrevious, os::fs::LeafMode::data));
  // When the roster has been edited since the switch this step is skipped without an error, and
  // the rollback goes on.
  if (TRY(roster_still_ours(scope, dir, roster))) TRY(os::fs::secure_atomic_write(scope.home, scope.roster_path(), roster, 0600));
  // Comes last so that the job starts with the old plist in place. `restart` is false because the
  // purge above already unloaded the job. A Wisp that was not running before the switch stays
  // stopped.
  if (TRY(was_running(dir))) TRY(start_replacement(scope, dir, t, false, true));
  return {};
}

}  // namespace halcyra::macos
