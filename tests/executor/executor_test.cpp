// The package run end to end on a rooted host: a fresh install, the gates, the hermetic refusal,
// and a sweep that fails every platform operation at every one of its calls and checks that the
// host is put back exactly.
#include <gtest/gtest.h>

#include "executor/txn_fixture.hpp"
#include "transaction/rollback.hpp"

namespace halcyra::testing {
namespace {

using transaction::RollbackAction;

// gtest builds a new fixture for each test, so no test sees another's server or requests. The
// server is a member because the releases declared in the test bodies refer to it and must go
// first.
class ExecutorTest : public ::testing::Test {
 protected:
  // Placed in SetUp, the root check also covers the gate tests and the sweep, which derive from
  // this class. gtest does not run a test body after a skip or a fatal failure here.
  void SetUp() override { HALCYRA_REQUIRE_ROOT(); }
  LoopbackHttpServer server;
};

TEST_F(ExecutorTest, FreshInstallCommitsEveryFileAndLeavesNoTransaction) {
  TxnHost host;
  const Release r(server, "1.5.0");
  plan::Plan p = host.plan_for(r);
  ASSERT_TRUE(transaction::run_package_transaction(p, r.manifest, host.request()).has_value());

  const plan::ManagedPaths paths = host.paths();
  EXPECT_EQ(read_file(paths.agentd_bin), r.agentd);
  EXPECT_EQ(read_file(paths.desktop_app), r.desktop);
  auto record = plan::parse_installed_via(read_file(paths.installed_via_manifest));
  ASSERT_TRUE(record.has_value());
  const plan::InstalledEntry* desktop = plan::find_desktop_entry(record->entries);
  ASSERT_NE(desktop, nullptr);
  // The Desktop of this fixture is a single file rather than a bundle directory, so its recorded
  // digest is the plain SHA-256 of its bytes, under the kind file_v1.
  EXPECT_EQ(desktop->sha256, base::sha256_hex(r.desktop));
  EXPECT_EQ(desktop->digest_kind, "file_v1");
  EXPECT_EQ(read_file(paths.agentd_path_pointer), *plan::serialize_agentd_pointer(paths.agentd_bin));
  // The run marks progress in the caller's own plan. The equality works both ways: a step that
  // changes the host must be marked executed, and one that changes nothing must stay unmarked.
  for (const plan::PlanStep& s : p.steps) EXPECT_EQ(s.executed, s.mutates_host) << plan::to_text(s.action);
  EXPECT_TRUE(host.transaction_area().empty());
  // Stricter than an empty transaction area: a committed run also removes the per-user directory.
  EXPECT_FALSE(std::filesystem::exists(host.per_user_root()));
  // The identity desktop_install took of the bundle in place is the one recorded: the Desktop is
  // measured again only before the commit (the launch checks it itself).
  EXPECT_EQ(host.script->calls,
            (std::vector<std::string>{"preflight", "managed_backup(agentd.previous)", "managed_install",
                                      "managed_read", "service_install(first)", "service_health",
                                      "claude_code_push_setup", "desktop_install(first)",
                                      "managed_read", "managed_backup(installed-via.previous)",
                                      "managed_backup(agentd-pointer.previous)", "managed_write", "managed_write",
                                      "desktop_launch", "desktop_launch_generation_check", "managed_read",
                                      "desktop_identity"}));
}

// Each case spoils one aspect of a plan that would otherwise install, so the refusal can only come
// from that change. The kind and the whole message are compared, which keeps one gate from passing
// for another.
struct GateCase {
  const char* name;
  void (*change)(plan::Plan&);
  errors::ErrorKind kind;
  const char* text;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one ExecutorTest already has.
class GateTest : public ExecutorTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTest, RefusesBeforeAnyPlatformCall) {
  TxnHost host;
  const Release r(server, "1.5.0");
  plan::Plan p = host.plan_for(r);
  GetParam().change(p);
  const auto run = transaction::run_package_transaction(p, r.manifest, host.request());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind(), GetParam().kind);
  EXPECT_EQ(run.error().message(), GetParam().text);
  // The call log is empty, without even a preflight, so every gate has to stay ahead of the first
  // platform call.
  EXPECT_TRUE(host.script->calls.empty());
  EXPECT_TRUE(host.transaction_area().empty());
  EXPECT_EQ(tree_diff(FileTree{}, host.snapshot()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Gates, GateTest,
    ::testing::Values(
        GateCase{"dry_run", [](plan::Plan& p) { p.dry_run = true; }, errors::ErrorKind::TransactionInvariant,
                 "installer transaction invariant failed: a dry-run plan cannot enter the executor"},
        GateCase{"unverified",
                 [](plan::Plan& p) { p.manifest.signature_status = manifest::SignatureStatus::unverified; },
                 errors::ErrorKind::UnverifiedManifest,
                 "refusing to execute install transaction: manifest signature is unverified; a real install "
                 "requires a manifest that verifies against the pinned release key (use --dry-run to preview a "
                 "plan)"},
        GateCase{"newer_record",
                 [](plan::Plan& p) {
                   // The plan needs an existing record before its version can be set. Version 3 is
                   // one above the v2 record this installer writes.
                   p.existing = plan::ExistingInstall{};
                   p.existing->format_version = 3;
                 },
                 errors::ErrorKind::TransactionInvariant,
                 "installer transaction invariant failed: existing installed-via schema is newer than this installer; "
                 "refusing mutation"},
        GateCase{"no_commit_record", [](plan::Plan& p) { p.installed_via_preview.reset(); },
                 errors::ErrorKind::TransactionInvariant,
                 "installer transaction invariant failed: install plan has no installed-via v2 commit record"},
        GateCase{"no_launch_step",
                 [](plan::Plan& p) { std::erase_if(p.steps, [](auto& s) { return s.action == plan::StepAction::LaunchDesktop; }); },
                 errors::ErrorKind::TransactionInvariant,
                 "installer transaction invariant failed: install plan is missing required typed action launch_desktop"},
        GateCase{"artifact_swapped",
                 [](plan::Plan& p) {
                   // Only the plan's agentd download step changes; the signed manifest keeps its
                   // digest. 64 hex digits are still a well-formed SHA-256, so it is the
                   // comparison of the two that refuses, not a format check.
                   for (auto& s : p.steps)
                     if (s.component == "agentd" && s.action == plan::StepAction::DownloadArtifact) s.sha256 = std::string(64, 'f');
                 },
                 errors::ErrorKind::TransactionInvariant,
                 "installer transaction invariant failed: agentd plan artifact does not exactly match the pinned signed "
                 "manifest"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ExecutorTest, WithoutConsoleUserTheHermeticPlatformRefusesAndCreatesNothing) {
  TxnHost host;
  const Release r(server, "1.5.0");
  plan::Plan p = host.plan_for(r);
  transaction::PackageRunRequest req = host.request();
  // The plan and the rest of the request are those of the fresh install that succeeds above; the
  // missing console user alone leads to the refusal and exit status 3.
  req.console_user.reset();
  const auto run = transaction::run_package_transaction(p, r.manifest, req);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind(), errors::ErrorKind::Refused);
  EXPECT_EQ(run.error().exit_status(), 3);
  EXPECT_EQ(run.error().message(), "native macos installer execution is not wired; no host changes were made");
  EXPECT_EQ(tree_diff(FileTree{}, host.snapshot()), "");
  EXPECT_FALSE(std::filesystem::exists(host.home + "/.halcyra"));
}

// ---- failure sweep ----

enum class Scenario { Fresh, Upgrade, Repair };

struct Sweep {
  Scenario scenario;
  const char* name;
};

class FailureSweep : public ExecutorTest, public ::testing::WithParamInterface<Sweep> {
 protected:
  // A host ready for the run under test, and the release it runs.
  std::unique_ptr<TxnHost> prepare(const Release& old, const Release& current) {
    // A fresh host stays empty, an upgrade starts from the older release, and a repair starts from
    // the very release it is about to run again.
    auto host = std::make_unique<TxnHost>();
    if (GetParam().scenario == Scenario::Upgrade) host->install_previous(old);
    if (GetParam().scenario == Scenario::Repair) host->install_previous(current);
    return host;
  }
  // An upgrade runs in Install mode too; it differs from a fresh install only by what is already
  // on the host.
  plan::PlanMode mode() const {
    return GetParam().scenario == Scenario::Repair ? plan::PlanMode::Repair : plan::PlanMode::Install;
  }
};

// The actions that the calls before (and, for flags set ahead of their call, including) the failed
// call imply.
std::vector<RollbackAction> expected_actions(const std::vector<std::string>& calls, std::size_t failed) {
  // Searches the log up to the failed call, which itself counts only when including is true. With
  // the failure at index 5, the range is entries 0 to 4, or 0 to 5.
  const auto before = [&](std::string_view c, bool including) {
    const std::size_t end = including ? failed + 1 : failed;
    return std::find(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(end), c) !=
           calls.begin() + static_cast<std::ptrdiff_t>(end);
  };
  // The order is part of the expectation and is not simply the forward order reversed: agentd goes
  // back before the service, whose rollback hashes it. For a service_health failure in a fresh
  // install the result is Agentd, Service, FinalizePlatform.
  std::vector<RollbackAction> out;
  if (before("desktop_launch", true)) out.push_back(RollbackAction::DesktopLaunch);
  if (before("desktop_install(first)", true)) out.push_back(RollbackAction::Desktop);
  if (before("managed_backup(agentd.previous)", false)) out.push_back(RollbackAction::Agentd);
  if (before("service_install(first)", true)) out.push_back(RollbackAction::Service);
  // The pointer's backup is the later of the two, so once it is done both records have one. If
  // that call itself fails, neither action is expected.
  if (before("managed_backup(agentd-pointer.previous)", false)) {
    out.push_back(RollbackAction::InstalledVia);
    out.push_back(RollbackAction::AgentdPointer);
  }
  out.push_back(RollbackAction::FinalizePlatform);
  return out;
}

// A clean run first counts the calls of each operation, then every one of those calls is made to
// fail on a host of its own. An operation added to the flow joins the sweep by itself, but
// expected_actions must learn of it if it brings a new rollback action.
TEST_P(FailureSweep, EveryFailedOperationIsRolledBackExactly) {
  const Release old(server, "1.4.0");
  const Release current(server, "1.5.0");
  std::map<std::string, int> counts;
  {
    auto host = prepare(old, current);
    ASSERT_TRUE(host->run(current, false, mode()).has_value());
    counts = host->script->counts;
  }
  int cases = 0;
  for (const auto& [op, total] : counts) {
    if (op == "claude_code_push_setup") continue;  // best effort: it never fails a transaction
    // Calls are numbered from 1. In a fresh install managed_read is called three times, so it gets
    // three cases, each failing at a different depth of the transaction.
    for (int call = 1; call <= total; ++call) {
      SCOPED_TRACE(op + " call " + std::to_string(call));
      auto host = prepare(old, current);
      const FileTree before = host->snapshot();
      // Armed only once the host is prepared and its snapshot taken, so the failure cannot hit the
      // setup.
      host->script->fail_at(op, call, injected(op));
      std::optional<transaction::TransactionJournal> at_finalize;
      // The journal is read while finalize_platform is being called, the last rollback action,
      // because the transaction area is empty once the run returns. A parsed copy is kept for the
      // checks below.
      host->script->on_call = [&](const std::string& name) {
        if (name != "finalize_platform") return;
        auto j = transaction::parse_journal(read_file(host->transaction_dir(current) + "/transaction-journal.json"));
        if (j) at_finalize = *j;
      };
      const auto run = host->run(current, false, mode());
      ++cases;
      ASSERT_FALSE(run.has_value());
      EXPECT_EQ(run.error().message(), injected(op).message());
      // A failed preflight comes back as it was raised. Later failures arrive wrapped, with the
      // same message but the kind Nested.
      EXPECT_EQ(run.error().kind(), op == "preflight" ? errors::ErrorKind::HostStep : errors::ErrorKind::Nested);
      EXPECT_EQ(tree_diff(before, host->snapshot()), "");
      EXPECT_TRUE(host->transaction_area().empty()) << ::testing::PrintToString(host->transaction_area());
      // The remaining checks need a journal with a rollback plan, which a failed preflight is not
      // expected to leave.
      if (op == "preflight") continue;
      // Where the failed call sits in the log: the call-th call of op.
      const auto& calls = host->script->calls;
      std::size_t failed = 0;
      // Log entries can carry a detail, as in managed_backup(agentd.previous), hence the match by
      // prefix. In a fresh install the second managed_backup is entry 9, the one for
      // installed-via. Rollback calls come later in the log, so the search stops before them.
      for (int seen = 0; failed < calls.size(); ++failed) {
        if (calls[failed].starts_with(op) && ++seen == call) break;
      }
      ASSERT_TRUE(at_finalize.has_value());
      ASSERT_TRUE(at_finalize->rollback.has_value());
      // The plan is checked from two sides: against the calls the platform really saw, and against
      // a recomputation from the journal's own flags. The first catches a flag that was never set,
      // which the second would repeat.
      EXPECT_EQ(at_finalize->rollback->actions, expected_actions(calls, failed));
      EXPECT_EQ(at_finalize->rollback->actions, transaction::compute_rollback_plan(*at_finalize));
    }
  }
  // With an empty count table the loops above would pass without testing anything.
  EXPECT_GE(cases, 5);  // the sweep really ran
}

INSTANTIATE_TEST_SUITE_P(Flows, FailureSweep,
                         ::testing::Values(Sweep{Scenario::Fresh, "fresh"}, Sweep{Scenario::Upgrade, "upgrade"},
                                           Sweep{Scenario::Repair, "repair"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ExecutorTest, FailedRollbackPreservesEvidenceAndTheNextRunFinishesIt) {
  TxnHost host;
  const Release old(server, "1.4.0");
  const Release current(server, "1.5.0");
  host.install_previous(old);
  const FileTree before = host.snapshot();
  // Two failures are needed: the first sends the run into its rollback, the second stops the
  // rollback halfway.
  host.script->fail_at("service_health", 1, injected("service_health"));
  host.script->fail_at("service_rollback", 1, injected("service_rollback"));
  const auto run = host.run(current);
  ASSERT_FALSE(run.has_value());
  // TransactionFailed, unlike the Nested of a completed rollback, says that the host was not put
  // back. The step names the phase the forward run had reached.
  EXPECT_EQ(run.error().kind(), errors::ErrorKind::TransactionFailed);
  EXPECT_EQ(run.error().step(), "agentd_swapped");
  const std::string dir = host.transaction_dir(current);
  auto j = transaction::parse_journal(read_file(dir + "/transaction-journal.json"));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->status, transaction::TransactionStatus::RecoveryRequired);
  EXPECT_EQ(j->rollback->actions, (std::vector{RollbackAction::Agentd, RollbackAction::Service,
                                               RollbackAction::FinalizePlatform}));
  // The cursor counts finished actions: Agentd, at index 0, is done, so next is 1 and points at
  // Service, which is also marked as begun but not finished.
  EXPECT_EQ(j->rollback->next, 1u);
  EXPECT_EQ(j->rollback->in_progress, RollbackAction::Service);
  EXPECT_EQ(*j->last_error, "primary failure: " + injected("service_health").message() +
                                "; rollback failure: " + injected("service_rollback").message());

  // A different package is blocked by it.
  const Release other(server, "1.6.0");
  const auto blocked = host.run(other);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().step(), "transaction_predecessor_recovery");

  // Recovery-only with the exact manifest resumes at the cursor and restores the host. The agentd it
  // had already put back is written again first (its user may have changed it since, and the
  // service's rollback hashes it).
  host.script->calls.clear();
  // The second argument asks for recovery only. service_rollback succeeds this time because the
  // injected failure was set for its first call alone.
  ASSERT_TRUE(host.run(current, true).has_value());
  EXPECT_EQ(tree_diff(before, host.snapshot()), "");
  EXPECT_TRUE(host.transaction_area().empty());
  EXPECT_EQ(host.script->calls, (std::vector<std::string>{"recovery_preflight", "transition_deadline", "managed_write",
                                                          "service_rollback", "finalize_platform"}));
}

// A launched process that is gone cannot be proven to be the launch of this transaction, so the
// forward step fails; the launch it names is already stopped, so the rollback only removes the job
// and the host is put back.
TEST_F(ExecutorTest, LaunchedProcessGoneIsRolledBack) {
  TxnHost host;
  const Release r(server, "1.5.0");
  // No call is made to fail here; the probe's answer, that the Desktop is not running, is what
  // turns the launch check into an error.
  host.script->probe = transaction::DesktopGenerationProbe{transaction::DesktopGenerationProbe::NotRunning{}};
  const auto run = host.run(r);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind(), errors::ErrorKind::Nested);
  EXPECT_EQ(run.error().message(),
            "installer transaction invariant failed: Desktop launch generation is absent; exact recovery handoff is "
            "required");
  EXPECT_EQ(tree_diff(FileTree{}, host.snapshot()), "");
  EXPECT_TRUE(host.transaction_area().empty()) << ::testing::PrintToString(host.transaction_area());
  // The launch rollback must run even with no process left to stop, because the launchd job still
  // has to be removed.
  EXPECT_TRUE(host.script->called("desktop_launch_rollback"));
}

}  // namespace
}  // namespace halcyra::testing
