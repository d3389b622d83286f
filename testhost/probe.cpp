// The parser probe: runs one of the product's parsers of outside text on a file and prints what it
// read, or the error text the product would report. For debugging a stand-in's output against the
// product, and for checking fuzz corpora. Each parser of command output joins the table when it lands.
#include <functional>
#include <map>

#include "manifest/manifest.hpp"
#include "plan/installed_via.hpp"
#include "tools.hpp"

namespace halcyra::testhost {
namespace {

using Probe = std::function<Result<std::string>(std::string_view)>;

const std::map<std::string, Probe>& probes() {
  static const std::map<std::string, Probe> table = {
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
