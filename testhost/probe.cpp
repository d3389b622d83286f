// The parser probe: runs one of the product's parsers of outside text on a file and prints what it
// read, or the error text the product would report. For debugging a stand-in's output against the
// product, and for checking fuzz corpora. Each parser of command output joins the table when it lands.
#include <functional>
#include <map>

#include "manifest/manifest.hpp"
#include "plan/installed_via.hpp"
#include "macos/service/agentd_status.hpp"
#include "macos/desktop/bundle_identity.hpp"
#include "macos/desktop/desktop_launch.hpp"
#include "macos/console/directory_record.hpp"
#include "macos/console/dynamic_store.hpp"
#include "macos/launchd/launchctl_print.hpp"
#include "macos/service/legacy_inventory.hpp"
#include "macos/launchd/print_disabled.hpp"
#include "macos/service/runtime_retirement.hpp"
#include "macos/service/wisp_runtime.hpp"
#include "macos/desktop/archive_check.hpp"
#include "macos/desktop/launch_receipt.hpp"
#include "tools.hpp"

namespace halcyra::testhost {
namespace {

using Probe = std::function<Result<std::string>(std::string_view)>;

// The text before the first newline, and the rest: the question some probes read the answer for.
std::pair<std::string, std::string_view> first_line(std::string_view text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {std::string(text), {}};
  return {std::string(text.substr(0, nl)), text.substr(nl + 1)};
}

const std::map<std::string, Probe>& probes() {
  static const std::map<std::string, Probe> table = {
      // The Desktop archive's directory check; the file stands for the verified archive.
      {"desktop-archive",
       [](std::string_view bytes) -> Result<std::string> {
         TRY(macos::desktop::validate_desktop_archive_bytes(bytes, "archive"));
         return std::string("accepted\n");
       }},
      {"desktop-provisional-receipt",
       [](std::string_view text) -> Result<std::string> {
         const auto r = macos::desktop::parse_provisional_receipt(text);
         if (!r) {
           return std::unexpected(
               InstallerError::host_step("probe", "invalid durable provisional receipt: " + r.error().text));
         }
         return "generation=" + r->transaction_generation + " job=" + r->job_identity +
                " pid=" + (r->pid ? std::to_string(*r->pid) : "null") + " start=" + r->start_identity.value_or("null") +
                " executable=" + r->executable_path + " bundle=" + r->bundle_identifier + "\n";
       }},
      {"manifest",
       [](std::string_view text) -> Result<std::string> {
         const auto m = TRY(manifest::parse_manifest(text));
         return "latest_version=" + m.latest_version.value_or("(none)") + "\n";
       }},
      {"installed-via",
       [](std::string_view text) -> Result<std::string> {
         const auto r = TRY(plan::parse_installed_via(text));
         return "format_version=" + std::to_string(r.format_version) + "\n";
       }},
      {"launchctl-print",
       [](std::string_view text) -> Result<std::string> {
         const auto p = TRY(macos::parse_print(text));
         if (!p) return std::string("not running\n");
         return "pid=" + std::to_string(p->pid) + " program=" + p->program + "\n";
       }},
      {"print-disabled",
       [](std::string_view text) -> Result<std::string> {
         const auto e = TRY(macos::parse_print_disabled(text, "ai.halcyra.agentd"));
         return std::string(e == macos::ServiceEnablement::disabled ? "disabled\n" : "enabled\n");
       }},
      {"scutil",
       [](std::string_view text) -> Result<std::string> {
         const auto a = TRY(macos::parse_dynamic_store(text));
         return "name=" + a.name + " uid=" + std::to_string(a.uid) + " gid=" + std::to_string(a.gid) +
                " sessions=" + std::to_string(a.sessions.size()) + "\n";
       }},
      // The first line is the console name the record is read for.
      {"dscl",
       [](std::string_view text) -> Result<std::string> {
         const auto [name, rest] = first_line(text);
         const auto r = TRY(macos::parse_directory_record(rest, name));
         return "name=" + r.name + " uid=" + std::to_string(r.uid) + " gid=" + std::to_string(r.gid) +
                " home=" + r.home + "\n";
       }},
      {"agentd-status",
       [](std::string_view text) -> Result<std::string> {
         const auto a = TRY(macos::parse_agentd_status(text));
         return "version=" + a.version + " pid=" + std::to_string(a.pid) + " binary=" + a.binary_path +
                " sha256=" + a.binary_sha256 + "\n";
       }},
      {"codesign-display",
       [](std::string_view text) -> Result<std::string> {
         const auto team = macos::desktop::unique_team_identifier(text);
         if (!team) {
           return std::unexpected(
               InstallerError::host_step("desktop_codesign_identity", "codesign returned no unique TeamIdentifier"));
         }
         return "team=" + *team + "\n";
       }},
      // spctl --assess -v standard error: the source Gatekeeper accepted the app from.
      {"spctl-assess",
       [](std::string_view text) -> Result<std::string> {
         const auto source = macos::desktop::gatekeeper_source(text);
         return source ? "source=" + *source + "\n" : std::string("not accepted\n");
       }},
      // The first line is the path asked for.
      {"lsof",
       [](std::string_view text) -> Result<std::string> {
         const auto [path, rest] = first_line(text);
         return std::string(macos::desktop::lsof_lists_path(rest, path) ? "listed\n" : "not listed\n");
       }},
      {"legacy-inventory",
       [](std::string_view text) -> Result<std::string> {
         const auto inventory = TRY(macos::parse_legacy_inventory(text));
         const auto adopted = TRY(macos::inventory_adopted_runtime(inventory));
         const auto fingerprint = TRY(macos::inventory_fingerprint(inventory));
         return "adopted=" + (adopted ? adopted->kind + "/" + adopted->id : std::string("(none)")) +
                " fingerprint=" + fingerprint + "\n";
       }},
      // The first line is the plist path the receipt must cover.
      {"retirement-receipt",
       [](std::string_view text) -> Result<std::string> {
         const auto [plist, rest] = first_line(text);
         const std::string kept = TRY(macos::accept_retirement_receipt(rest, plist));
         TRY(macos::check_saved_retirement_receipt(kept));
         return std::string("accepted\n");
       }},
      // The first line is the adopted Wisp's id, the second the home.
      {"wisp-roster",
       [](std::string_view text) -> Result<std::string> {
         const auto [id, after_id] = first_line(text);
         const auto [home, roster] = first_line(after_id);
         const auto t = TRY(macos::transition_from_roster(roster, id, home));
         return "label=" + t.service_label + " data_dir=" + t.data_dir + " ipc=" + t.ipc_transport + ":" +
                t.ipc_endpoint + "\n";
       }},
  };
  return table;
}

}  // namespace

int probe_main(const Args& args) {
  if (args.size() != 2 || !probes().contains(args[0])) {
    std::string kinds;
    for (const auto& [name, p] : probes()) kinds += " " + name;
    write_out(2, "usage: halcyra-testhost probe KIND FILE\nkinds:" + kinds + "\n");
    return 64;
  }
  const auto text = read_text(args[1]);
  if (!text) {
    write_out(2, "probe: cannot read " + args[1] + "\n");
    return 66;
  }
  const auto result = probes().at(args[0])(*text);
  if (!result) {
    write_out(1, "error: " + result.error().message() + "\n");
    return 1;
  }
  write_out(1, *result);
  return 0;
}

}  // namespace halcyra::testhost
