/*
 * Carries one run from argv to a list of texts and an exit status. run_program parses the options,
 * reads the manifest from standard input if asked, and hands both to plan_run, which builds the
 * plan and, unless the run is a dry run or an uninstall plan, also executes it. A plan that comes
 * back therefore means that the transaction, if there was one, has already succeeded. The helpers
 * return Result, and TRY passes the first error up to run_program, which logs it for a package run
 * and turns it into output through failure.
 */
#include "cli/run.hpp"

#include <cerrno>

#include <unistd.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "cli/input.hpp"
#include "cli/run_paths.hpp"
#include "manifest/manifest.hpp"
#include "manifest/signature.hpp"
#include "plan/installed_via.hpp"
#include "plan/installed_via_file.hpp"
#include "plan/paths.hpp"
#include "plan/render.hpp"
#include "os/host_layout.hpp"
#include "os/sys/run_log.hpp"
#include "halcyra/build_config.hpp"
#include "macos/console/system_proxy.hpp"
#include "macos/pkg/macos_pkg_platform.hpp"
#include "transaction/package_run.hpp"

namespace halcyra::cli {
namespace {

// The best-effort lines of a package run go to standard error as they happen: they report host
// actions already taken, before the plan is printed.
void write_stderr_line(std::string_view line) {
  // A write may take only part of the line, so the rest is tried again. Any error but EINTR, or a
  // write of 0 bytes, drops the remainder instead of looping or failing the run. The bytes go out
  // as given, with no newline added.
  while (!line.empty()) {
    const ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

constexpr std::string_view kPrefix = "halcyra-installer-core: ";

// For the standard-input failures that run_program finds before plan_run, which are not
// InstallerErrors and so do not go through failure.
RunOutput direct(int status, std::string message) {
  RunOutput r;
  r.status = status;
  r.writes.push_back({2, std::string(kPrefix) + message + "\n"});
  return r;
}

// Exactly two spellings pass, with hyphens or with underscores; the comparison is case-sensitive.
Result<void> check_install_mode(const std::string& mode) {
  if (mode == "desktop-agentd-integrated" || mode == "desktop_agentd_integrated") return {};
  return std::unexpected(InstallerError::invalid_argument("unsupported install mode `" + mode +
                                                          "`; expected desktop-agentd-integrated"));
}

// Repeats the parser's exclusions, since plan_run can be called with a CoreCli that was filled by
// hand, and catches what the parser lets through: postinstall with --repair or --manifest-pubkey,
// and either package mode with --manifest-stdin.
Result<void> check_package_mode(const CoreCli& cli) {
  if (!cli.package_mode()) return {};
  if (cli.macos_pkg_postinstall && cli.macos_pkg_recover_only) {
    return std::unexpected(InstallerError::invalid_argument(
        "macOS package postinstall and recovery-only modes are mutually exclusive"));
  }
  // no_mutation covers --dry-run and --uninstall-plan, and the plan mode covers --repair. As
  // standard input is refused too, a package run has to name its manifest with --manifest-file.
  if (cli.no_mutation() || cli.plan_mode() != plan::PlanMode::Install || cli.manifest_pubkey || cli.target ||
      cli.manifest_stdin || cli.upgrade_from) {
    return std::unexpected(InstallerError::invalid_argument(
        "macOS package execution forbids dry-run, repair, uninstall, target, upgrade, trusted-stdin, and "
        "public-key overrides"));
  }
  return {};
}

// The installed-via record's text as an existing-install summary.
Result<plan::ExistingInstall> summarize_record(std::string_view path, const std::string& text) {
  const plan::InstalledVia record = TRY(plan::parse_installed_via(text));
  return plan::summarize_existing(path, record);
}

// The canonical record as a real run sees it: read in the home's owner's tree through the same
// secure layer that writes it, never by a path that a link or a FIFO could redirect.
Result<std::optional<plan::ExistingInstall>> canonical_record(std::string_view home, const std::string& canonical) {
  auto text = TRY(plan::read_installed_via_record(home, canonical));
  // A missing record is an empty result and not an error; the caller decides whether it needed
  // one.
  if (!text) return std::nullopt;
  return TRY(summarize_record(canonical, *text));
}

// Picks the record to plan against. With --upgrade-from, a run without mutation reads the named
// file and a real run reads the canonical one. Without it, only a real run looks for a record, so
// a plain --dry-run plans as if none existed. Recovery-only runs load none.
Result<std::optional<plan::ExistingInstall>> existing_install(const CoreCli& cli, std::string_view home,
                                                              const plan::ManagedPaths& paths) {
  const std::string& canonical = paths.installed_via_manifest;
  std::optional<plan::ExistingInstall> existing;
  if (cli.upgrade_from) {
    // The caller's path is only compared; the read below uses the canonical path itself.
    if (!cli.no_mutation() && !plan::same_path_components(*cli.upgrade_from, canonical)) {
      return std::unexpected(InstallerError::invalid_argument(
          "real execution only accepts the canonical installed-via record at " + base::lossy_utf8(canonical)));
    }
    if (cli.no_mutation()) {
      // A dry run may plan against any record the caller names: a plain read, but bounded and
      // never blocking on a FIFO or a device.
      const std::string text = TRY(read_text_file(*cli.upgrade_from, TextFile::record));
      existing = TRY(summarize_record(*cli.upgrade_from, text));
    } else if (!cli.macos_pkg_recover_only) {
      existing = TRY(canonical_record(home, canonical));
      // An upgrade was asked for, so a missing record is an error here. Without --upgrade-from it
      // just leaves existing empty.
      if (!existing) return std::unexpected(InstallerError::io(base::lossy_utf8(canonical), ENOENT));
    }
  } else if (!cli.macos_pkg_recover_only && !cli.no_mutation() && cli.plan_mode() != plan::PlanMode::Uninstall) {
    existing = TRY(canonical_record(home, canonical));
  }
  // Limited to real runs, so a dry run can still plan against a newer record.
  if (existing && !cli.no_mutation() && existing->newer_schema) {
    return std::unexpected(InstallerError::transaction_invariant(
        "existing installed-via schema is newer than this installer; refusing mutation"));
  }
  return existing;
}

}  // namespace

// The last record of a package run: its outcome, and for a failure the reason code and step of the
// error that decided it (inside the rollback's wrapper, which says the host was put back).
void log_run_end(const InstallerError* error) {
  if (error == nullptr) {
    os::sys::run_log("run_end", {{"outcome", "succeeded"}}, {{"status", 0}}, true);
  } else {
    // Follows the Nested wrappers to the innermost error. If at least one was peeled off, cause
    // differs from error and the outcome is "rolled_back"; otherwise it is "failed". Reason and
    // step come from the inner error, message and status from the outer one.
    const InstallerError* cause = error;
    while (const auto* nested = cause->as<errors::kinds::Nested>()) cause = nested->inner.get();
    os::sys::run_log("run_end",
                     {{"outcome", cause != error ? "rolled_back" : "failed"},
                      {"reason", errors::kind_code(cause->kind())},
                      {"step", cause->step()},
                      {"message", error->message()}},
                     {{"status", error->exit_status()}}, true);
  }
  os::sys::run_log_close();
}

RunOutput failure(const InstallerError& error) {
  RunOutput r;
  r.status = error.exit_status();
  r.writes.push_back({2, errors::report_text(error)});
  return r;
}

Result<plan::Plan> plan_run(const CoreCli& cli, std::optional<std::string> stdin_text) {
  return plan_run(cli, std::move(stdin_text), os::HostLayout::macos());
}

Result<plan::Plan> plan_run(const CoreCli& cli, std::optional<std::string> stdin_text,
                            const os::HostLayout& layout) {
  // Comes first, so an unsupported mode is refused before the manifest file is read.
  TRY(check_install_mode(cli.install_mode));

  // Repair and uninstall may run without a manifest. They keep this text, which is then not
  // parsed, together with an empty Manifest and the status absent.
  std::string manifest_text = "{}";
  std::string source_label = "none";
  const bool has_manifest = cli.manifest_file || cli.manifest_stdin;
  if (cli.manifest_file && cli.manifest_stdin) {
    return std::unexpected(
        InstallerError::invalid_argument("manifest file and trusted manifest bytes are mutually exclusive"));
  }
  if (cli.manifest_file) {
    manifest_text = TRY(read_text_file(*cli.manifest_file));
    source_label = "local-file:" + base::lossy_utf8(*cli.manifest_file);
  } else if (cli.manifest_stdin) {
    // Without stdin_text the manifest counts as given but empty, and still goes to the parser.
    manifest_text = std::move(stdin_text).value_or(std::string{});
    source_label = "trusted-stdin";
  } else if (cli.plan_mode() == plan::PlanMode::Install) {
    return std::unexpected(InstallerError::invalid_argument(
        "installer-core needs --manifest-file <path> or --manifest-stdin to resolve local artifacts for an "
        "install"));
  }

  manifest::Manifest parsed;
  manifest::SignatureStatus status = manifest::SignatureStatus::absent;
  if (has_manifest) {
    parsed = TRY(manifest::parse_manifest(manifest_text));
    // The status does not end the run here. It goes into the plan inputs, and real_install_gate
    // receives it from the finished plan.
    status = manifest::signature_status(
        parsed, manifest_text,
        cli.manifest_pubkey ? std::string_view(*cli.manifest_pubkey) : manifest::pinned_release_key());
  }

  // Must precede resolve_run_paths, so that a refused combination never looks up the console user.
  TRY(check_package_mode(cli));

  RunPaths paths = TRY(resolve_run_paths(cli, layout));
  const std::optional<transaction::ConsoleUserIdentity> console_user = paths.console_user;
  plan::PlanInputs in;
  in.managed_paths = std::move(paths.managed_paths);
  in.console_user_paths = std::move(paths.console_user_paths);
  // Reads in.managed_paths, so the move above has to come first; paths.home was not moved and is
  // still valid.
  in.existing = TRY(existing_install(cli, paths.home, in.managed_paths));

  in.pinned_key = manifest::is_pinned(cli.manifest_pubkey ? std::optional<std::string_view>(*cli.manifest_pubkey)
                                                          : std::nullopt);
  in.source_label = std::move(source_label);
  // Only a pointer is stored, so parsed has to outlive build_plan.
  in.manifest = &parsed;
  in.signature_status = status;
  in.mode = cli.plan_mode();
  in.no_mutation = cli.no_mutation();
  in.target_override = cli.target;
  in.temp_dir = plan::resolve_temp_dir(layout);
  plan::Plan plan = TRY(plan::build_plan(in));

  // The last check before the host may change; it has to stay ahead of the transaction.
  TRY(manifest::real_install_gate({.no_mutation = cli.no_mutation(),
                                   .install_mode = plan.mode == plan::PlanMode::Install,
                                   .signature_status = plan.manifest.signature_status,
                                   .pinned_key = plan.manifest.pinned_key}));
  if (!cli.no_mutation()) {
    // The console user is handed over together with the factory of the macOS platform that serves
    // it; without a console user the run goes through the hermetic platform, which refuses at
    // preflight before anything is created.
    transaction::PackageRunRequest request;
    request.layout = layout;
    request.recovery_only = cli.macos_pkg_recover_only;
    request.console_user = console_user;
    request.report = write_stderr_line;
    // Only package mode sets console_user. A plain --manifest-file run without --dry-run also gets
    // here, with both fields left at their defaults.
    if (console_user) {
      request.make_platform = macos::pkg::macos_pkg_platform_factory(layout, write_stderr_line);
      request.system_proxy = macos::system_proxy_source(layout);
    }
    TRY(transaction::run_package_transaction(plan, manifest_text, request));
  }
  return plan;
}

RunOutput run_program(int argc, const char* const* argv, int stdin_fd) {
  return run_program(argc, argv, stdin_fd, os::HostLayout::macos());
}

RunOutput run_program(int argc, const char* const* argv, int stdin_fd, const os::HostLayout& layout) {
  auto parsed = parse_command_line(argc, argv);
  if (auto* exit = std::get_if<ParserExit>(&parsed)) {
    RunOutput r;
    r.status = exit->status;
    if (!exit->out.empty()) r.writes.push_back({1, std::move(exit->out)});
    if (!exit->err.empty()) r.writes.push_back({2, std::move(exit->err)});
    return r;
  }
  // A reference into parsed, which must stay alive to the end of the run.
  const CoreCli& cli = std::get<CoreCli>(parsed);

  // Standard input is consumed before any other check, also when a later check refuses the run.
  std::optional<std::string> stdin_text;
  if (cli.manifest_stdin) {
    StdinRead in = read_bounded(stdin_fd);
    // A failed read ends with status 1; input that is too large or not UTF-8 ends with 2.
    if (in.error != 0) return direct(1, "failed to read manifest stdin: " + base::os_error_text(in.error));
    if (in.too_large) return direct(2, "manifest stdin exceeds 16 MiB");
    if (const auto bad = base::utf8_error_offset(in.bytes)) {
      return direct(2, "manifest stdin is not UTF-8: " + base::utf8_error_text(*bad));
    }
    stdin_text = std::move(in.bytes);
  }

  // A package run keeps its own account in the Mac's logs (never a dry run, never a plan).
  const bool logged = cli.package_mode() && !cli.no_mutation();
  if (logged) {
    // Opened after the standard-input checks, so their failures leave no record. Refusals inside
    // plan_run do: postinstall with --repair is logged as "failed".
    os::sys::run_log_open(layout.root, "/Library/Logs/Halcyra");
    os::sys::run_log("run_start", {{"mode", cli.macos_pkg_recover_only ? "recover-only" : "postinstall"},
                                   {"installer_version", build::kVersion}});
  }
  auto plan = plan_run(cli, std::move(stdin_text), layout);
  // Runs before the early return, so a failed run also gets its last record and a closed log.
  if (logged) log_run_end(plan ? nullptr : &plan.error());
  if (!plan) return failure(plan.error());

  RunOutput r;
  if (cli.plan_json) {
    auto json = plan::render_plan_json(*plan);
    if (json) r.writes.push_back({1, std::move(*json)});
    else r.writes.push_back({2, "halcyra-installer: failed to serialize plan: " + json.error().detail + "\n"});
  } else {
    // The order of the writes matters: the closing text follows the err text, although they go to
    // different descriptors.
    plan::PlanText text = plan::render_plan_text(*plan);
    r.writes.push_back({1, std::move(text.out)});
    if (!text.err.empty()) r.writes.push_back({2, std::move(text.err)});
    r.writes.push_back({1, std::move(text.closing)});
  }
  return r;
}

}  // namespace halcyra::cli
