// The parser probe: runs one of the product's parsers of outside text on a file and prints what it
// read, or the error text the product would report. For debugging a stand-in's output against the
// product, and for checking fuzz corpora. Each parser of command output joins the table when it lands.
#include <functional>
#include <map>

#include "manifest/manifest.hpp"
#include "plan/installed_via.hpp"
#include "platform/macos/directory_record.hpp"
#include "platform/macos/dynamic_store.hpp"
#include "platform/macos/launchctl_print.hpp"
#include "platform/macos/print_disabled.hpp"
#include "platform/macos/desktop/archive_check.hpp"
#include "platform/macos/desktop/launch_receipt.hpp"
#include "tools.hpp"

namespace halcyra::testhost {
namespace {

using Probe = std::function<Result<std::string>(std::string_view)>;

const std::map<std::string, Probe>& probes() {
  static const std::map<std::string, Probe> table = {
      // The Desktop archive's directory check; the file stands for the verified archive.
      {"desktop-archive",
       [](std::string_view bytes) -> Result<std::string> {
         TRY(platform::macos::desktop::validate_desktop_archive_bytes(bytes, "archive"));
         return std::string("accepted\n");
       }},
      {"desktop-provisional-receipt",
       [](std::string_view text) -> Result<std::string> {
         const auto r = platform::macos::desktop::parse_provisional_receipt(text);
         if (!r) {
           return std::unexpected(
               InstallerError::host_step("probe", "invalid durable provisional receipt: " + r.error()));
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
         const auto p = TRY(platform::macos::parse_print(text));
         if (!p) return std::string("not running\n");
         return "pid=" + std::to_string(p->pid) + " program=" + p->program + "\n";
       }},
      {"print-disabled",
       [](std::string_view text) -> Result<std::string> {
         const auto e = TRY(platform::macos::parse_print_disabled(text, "ai.halcyra.agentd"));
         return std::string(e == platform::macos::ServiceEnablement::disabled ? "disabled\n" : "enabled\n");
       }},
      {"scutil",
       [](std::string_view text) -> Result<std::string> {
         const auto a = TRY(platform::macos::parse_dynamic_store(text));
         return "name=" + a.name + " uid=" + std::to_string(a.uid) + " gid=" + std::to_string(a.gid) +
                " sessions=" + std::to_string(a.sessions.size()) + "\n";
       }},
      // The first line is the console name the record is read for.
      {"dscl",
       [](std::string_view text) -> Result<std::string> {
         const std::size_t nl = text.find('\n');
         const std::string name(text.substr(0, nl));
         const auto r = TRY(platform::macos::parse_directory_record(
             nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1), name));
         return "name=" + r.name + " uid=" + std::to_string(r.uid) + " gid=" + std::to_string(r.gid) +
                " home=" + r.home + "\n";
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
