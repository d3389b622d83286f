/*
 * Turns argv into a CoreCli, or into a ParserExit when CLI11 ends the run itself. The options are
 * bound to the fields of one CoreCli, so the parse fills it in place, and an option that is not
 * given leaves its default or its empty optional. Pairs that cannot go together are declared as
 * exclusions before the parse. The install mode's value and some further combinations are left to
 * plan_run.
 */
#include "cli/options.hpp"

#include <CLI/CLI.hpp>
#include <sstream>

#include "halcyra/build_config.hpp"

namespace halcyra::cli {
namespace {

constexpr const char* kGroup = "CoreCli";

}  // namespace

std::variant<CoreCli, ParserExit> parse_command_line(int argc, const char* const* argv) {
  // Declared before app, which keeps references to these fields and writes through them during the
  // parse.
  CoreCli cli;
  CLI::App app{"Halcyra installer core (install/repair/uninstall from verified local artifacts)",
               std::string(plan::kInstallerName)};
  app.set_version_flag("-V,--version", std::string(plan::kInstallerName) + " " + std::string(build::kVersion));

  app.add_option("--manifest-file", cli.manifest_file, "Manifest describing the local artifact set to install")
      ->type_name("PATH")
      ->group(kGroup);
  app.add_flag("--manifest-stdin", cli.manifest_stdin,
               "Read the manifest from bounded stdin. This is reserved for trusted local descriptor handoffs "
               "that must not reopen a verified pathname")
      ->group(kGroup);
  // Any text is accepted here; check_install_mode refuses an unknown mode later. The literal is
  // split before the 6 because a hex escape would otherwise take that digit too.
  app.add_option("--install-mode", cli.install_mode,
                 "Install mode selector (plan \xC2\xA7" "6, INT-4). Only `desktop-agentd-integrated` is defined "
                 "for v0.1.33")
      ->type_name("MODE")
      ->group(kGroup);
  auto* dry_run = app.add_flag("--dry-run", cli.dry_run, "Preview the plan; never mutate the host")->group(kGroup);
  app.add_flag("--plan-json", cli.plan_json, "Emit the plan as JSON")->group(kGroup);
  auto* repair =
      app.add_flag("--repair", cli.repair, "Build a repair plan instead of an install plan")->group(kGroup);
  auto* uninstall = app.add_flag("--uninstall-plan", cli.uninstall_plan,
                                 "Build an uninstall plan (planning only \xE2\x80\x94 never executes)")
                        ->group(kGroup);
  auto* pubkey = app.add_option("--manifest-pubkey", cli.manifest_pubkey,
                                "Override the Ed25519 manifest verification public key (DER SPKI or raw hex)")
                     ->type_name("HEX")
                     ->group(kGroup);
  auto* target = app.add_option("--target", cli.target, "Override the resolved installer target triple")
                     ->type_name("TARGET")
                     ->group(kGroup);
  auto* upgrade = app.add_option("--upgrade-from", cli.upgrade_from,
                                 "Plan an idempotent upgrade from an existing `installed-via-halcyra.json` (v1 or "
                                 "v2). Read-only \xE2\x80\x94 the manifest is inspected, never mutated")
                      ->type_name("PATH")
                      ->group(kGroup);
  auto* postinstall = app.add_flag("--macos-pkg-postinstall", cli.macos_pkg_postinstall,
                                   "Execute the signed macOS pkg postinstall through the typed native executor. "
                                   "Not a general-purpose development-mode bypass")
                          ->group(kGroup);
  auto* recover = app.add_flag("--macos-pkg-recover-only", cli.macos_pkg_recover_only,
                               "Reconcile an exact signed-manifest recovery_required macOS package transaction "
                               "without starting a new install attempt")
                      ->group(kGroup);

  // An exclusion in CLI11 works both ways, so the order on the command line does not matter.
  // --repair and --manifest-pubkey are not in this list; check_package_mode refuses them with
  // postinstall.
  for (auto* other : {dry_run, uninstall, target, upgrade}) postinstall->excludes(other);
  for (auto* other : {postinstall, dry_run, repair, uninstall, target, upgrade, pubkey}) recover->excludes(other);

  std::ostringstream out;
  std::ostringstream err;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // For help and version CLI11 writes to out and returns 0. Its various error codes all become
    // 2, with the text in err.
    const int code = app.exit(error, out, err);
    return ParserExit{code == 0 ? 0 : 2, out.str(), err.str()};
  }
  return cli;
}

}  // namespace halcyra::cli
