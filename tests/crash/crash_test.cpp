// Crash safety of every package flow: a child process runs the flow and is cut off at its N-th
// durable write (every full sync: a write's file sync before its rename, the directory sync after
// it), for every N until the flow completes. A cut is a kill (the process ends there) or a full
// disk (that sync fails and the run goes on). After each cut the next run (the same package, a
// newer package, or recovery-only) must leave the host byte for byte and mode for mode either as
// the flow would have left it or exactly as it was before, with the exact number of Desktop
// launches, no temporaries in the user's folders and no leaked transaction directory, ledger or
// tombstone. Whether the newer package is blocked is decided by the documented rules, written out
// below, from the journal the cut left.
//
// Size: HALCYRA_CRASH_SWEEP=soak adds every single injected platform failure, before and after the
// operation's work, to the fixed set of failure flows the default runs, and sweeps every point even
// under the sanitizers; HALCYRA_CRASH_STRIDE=k sweeps every k-th point.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "support/power_cut.hpp"
#include "executor/txn_fixture.hpp"
#include "os/sys/syscalls.hpp"

namespace halcyra::testing {
namespace {

constexpr int kCut = 77;
// Kill: the process ends at the sync. DiskFull: that sync fails and the run goes on. PowerLoss: the
// disk is left as a power cut before that sync would leave it, then the process ends.
enum class Cut { Kill, DiskFull, PowerLoss };

std::atomic<int> g_syncs{0};
int g_point = 0;
Cut g_cut = Cut::Kill;
PowerCutModel* g_model = nullptr;

int cut_hook(int fd, os::sys::SyncKind kind) {
  if (++g_syncs != g_point) {
    // Only a full sync reaches the disk's platters: a plain one is lost to a power cut before the next.
    if (g_model != nullptr) g_model->record(fd, kind == os::sys::SyncKind::full);
    return 0;
  }
  switch (g_cut) {
    case Cut::Kill: ::_exit(kCut);
    case Cut::PowerLoss:
      g_model->apply();
      ::_exit(kCut);
    case Cut::DiskFull: break;
  }
  return ENOSPC;
}

enum class Prior { Empty, Old, Current, FailedUpgrade, Predecessors };
enum class Swept { Install, Repair, Recovery };
enum class Next { SamePackage, OtherPackage, RecoveryOnly };

struct Injection {
  std::string op;
  int call = 1;
  bool after = false;  // the operation does its work, then fails
};

struct Flow {
  std::string name;
  Prior prior;
  Swept swept;
  std::vector<Injection> inject;
  Cut cut = Cut::Kill;
};

std::string to_name(Next n) {
  switch (n) {
    case Next::SamePackage: return "same_package";
    case Next::OtherPackage: return "other_package";
    case Next::RecoveryOnly: return "recovery_only";
  }
  return "unknown";
}

bool soak() {
  const char* v = std::getenv("HALCYRA_CRASH_SWEEP");
  return v != nullptr && std::string_view(v) == "soak";
}

// Every stride-th cut point is swept: every point in a plain build and in a soak, every third
// under the sanitizers (which make each run several times slower), or HALCYRA_CRASH_STRIDE.
int stride() {
  if (const char* v = std::getenv("HALCYRA_CRASH_STRIDE")) return std::max(1, std::atoi(v));
  if (soak()) return 1;
#if defined(__SANITIZE_ADDRESS__)
  return 3;
#else
  return 1;
#endif
}

// ---- the documented rules of the predecessor scan, as a table ----

struct StatusRule {
  const char* status;
  bool terminal;  // finished: deleted by the next run of any package, never blocking
};
constexpr StatusRule kStatusRules[] = {
    {"running", false},   {"finalizing", false},  {"rollback_finalizing", false},
    {"committed", true},  {"rolled_back", true},  {"recovery_required", false},
};
// Phases in order; below "agentd_swapped" no host mutation has been made by the forward steps.
constexpr const char* kPhaseOrder[] = {"downloaded",        "verified",       "agentd_swapped", "service_healthy",
                                       "desktop_installed", "record_written", "desktop_launched"};
constexpr int kFirstMutatingPhase = 2;
constexpr const char* kAttemptFlags[] = {"agentd_attempted", "service_attempted", "desktop_attempted",
                                         "desktop_launch_attempted", "record_attempted"};

int phase_index(const nlohmann::json& phase) {
  if (phase.is_null()) return -1;
  for (int i = 0; i < static_cast<int>(std::size(kPhaseOrder)); ++i) {
    if (phase.get<std::string>() == kPhaseOrder[i]) return i;
  }
  ADD_FAILURE() << "unknown phase " << phase.dump();
  return 99;
}

// A transaction directory blocks another package unless it is finished, or its journal proves that
// no host mutation was ever attempted (stale). A directory without a journal proves nothing.
bool blocks_others(const std::string& dir) {
  if (!std::filesystem::exists(dir)) return false;
  const std::string journal = dir + "/transaction-journal.json";
  if (!std::filesystem::exists(journal)) return true;
  const auto j = nlohmann::json::parse(read_file(journal), nullptr, false);
  if (j.is_discarded()) return true;  // reported by journal_status
  const std::string status = j.at("status").get<std::string>();
  for (const StatusRule& rule : kStatusRules) {
    if (status != rule.status) continue;
    if (rule.terminal) return false;
    bool attempted = !j.at("desktop_launch_receipt").is_null();
    for (const char* flag : kAttemptFlags) attempted = attempted || j.at(flag).get<bool>();
    const bool stale = phase_index(j.at("phase")) < kFirstMutatingPhase && !attempted;
    return !stale;
  }
  ADD_FAILURE() << "unknown status " << status;
  return true;
}

std::optional<std::string> journal_status(const std::string& dir) {
  const std::string journal = dir + "/transaction-journal.json";
  if (!std::filesystem::exists(journal)) return std::nullopt;
  const auto j = nlohmann::json::parse(read_file(journal), nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "the cut left a journal that is not JSON: \"" << read_file(journal) << "\"";
    return "unreadable";
  }
  return j.at("status").get<std::string>();
}

// ---- host states ----

// The host with the Desktop launches taken out and counted: each launch is a file named by its
// transaction generation, which differs from run to run.
struct HostState {
  FileTree files;
  int launches = 0;
};

HostState state_of(const TxnHost& host) {
  HostState s;
  for (auto& [path, file] : host.snapshot(false)) {
    if (path.starts_with("state/launch-")) ++s.launches;
    else s.files.emplace(path, file);
  }
  return s;
}

// Temporaries of writes cut short, anywhere in the user's folders or the platform's state.
std::vector<std::string> temporaries(const TxnHost& host) {
  std::vector<std::string> out;
  for (const auto& [path, file] : host.snapshot(false)) {
    const std::string leaf = std::filesystem::path(path).filename().string();
    if (leaf.starts_with(".tmp") || leaf.find(".tmp.") != std::string::npos || leaf.starts_with(".halcyra-installer")) {
      out.push_back(path);
    }
  }
  return out;
}

class CrashSweep : public ::testing::TestWithParam<Flow> {
 protected:
  void SetUp() override { HALCYRA_REQUIRE_ROOT(); }

  const Flow& flow() const { return GetParam(); }

  // The prior state of the flow on `host`; returns the host as the flow must restore it.
  HostState prepare(TxnHost& host) {
    switch (flow().prior) {
      case Prior::Empty: break;
      case Prior::Old: host.install_previous(old); break;
      case Prior::Current: host.install_previous(current); break;
      case Prior::FailedUpgrade: {
        host.install_previous(old);
        const HostState restored = state_of(host);
        host.script->fail_at("service_health", 1, injected("service_health"));
        host.script->fail_at("service_rollback", 1, injected("service_rollback"));
        EXPECT_FALSE(host.run(current).has_value());
        EXPECT_EQ(host.script->unfired(), std::vector<std::string>{});
        *host.script = FakeScript{};
        return restored;
      }
      case Prior::Predecessors: {
        host.install_previous(old);
        // A stale predecessor: killed before its first host mutation.
        const pid_t pid = ::fork();
        if (pid == 0) {
          host.script->on_call = [](const std::string& op) {
            if (op == "managed_backup") ::_exit(kCut);
          };
          (void)host.run(middle);
          ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), kCut);
        // A finished predecessor whose directory deletion never started.
        const std::string digest(64, 'a');
        const std::string dir = host.per_user_root() + "/1.3.0-" + kTarget + "-" + digest.substr(0, 16);
        EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
        transaction::TransactionJournal j = transaction::new_journal(
            transaction::JournalPlan{plan::PlanMode::Install, kTarget, "1.3.0", {plan::StepAction::InstallAgentd}}, digest);
        j.status = transaction::TransactionStatus::Committed;
        j.cleanup_complete = true;
        write_file(dir + "/transaction-journal.json", *transaction::serialize_journal(j), 0600);
        break;
      }
    }
    return state_of(host);
  }

  Result<> run_swept(TxnHost& host) {
    switch (flow().swept) {
      case Swept::Install: return host.run(current);
      case Swept::Repair: return host.run(current, false, plan::PlanMode::Repair);
      case Swept::Recovery: return host.run(current, true);
    }
    return {};
  }
  // The same package run again by the user: the same repair, or an install.
  Result<> run_same(TxnHost& host) {
    return host.run(current, false, flow().swept == Swept::Repair ? plan::PlanMode::Repair : plan::PlanMode::Install);
  }

  // Copies of the prepared host, all at the same root, so that absolute paths inside files agree.
  void save_template(const TxnHost& host) { copy_tree(host.dir.path(), saved.path()); }
  void restore_template(TxnHost& host) { restore_from(host, saved); }
  static void restore_from(TxnHost& host, const TempDir& from) {
    for (const auto& e : std::filesystem::directory_iterator(host.dir.path())) std::filesystem::remove_all(e.path());
    copy_tree(from.path(), host.dir.path());
    *host.script = FakeScript{};
    host.reported.clear();
  }

  static void copy_tree(const std::string& from, const std::string& to) {
    const std::string cmd = "cp -a '" + from + "/.' '" + to + "/'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Durable writes made before the first injected failure: up to there the flow is the plain flow
  // from the same prior state, whose cuts are swept on their own.
  int shared_prefix(TxnHost& host) {
    if (flow().inject.empty() || soak()) return 0;
    restore_template(host);
    const std::string out = scratch.path() + "/prefix";
    const pid_t pid = ::fork();
    if (pid == 0) {
      host.script->on_call = [&](const std::string& op) {
        for (const Injection& i : flow().inject) {
          if (op == i.op && host.script->count(op) == i.call && !std::filesystem::exists(out)) {
            write_file(out, std::to_string(g_syncs.load()), 0600);
          }
        }
      };
      (void)cut_at(host, 0, true);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::filesystem::exists(out) ? std::stoi(read_file(out)) : 0;
  }

  // Runs the swept flow in a child cut at its n-th durable write. True when the cut happened.
  // in_place: already in a child; run without forking.
  bool cut_at(TxnHost& host, int n, bool in_place = false) {
    const pid_t pid = in_place ? 0 : ::fork();
    if (pid == 0) {
      for (const Injection& i : flow().inject) {
        if (i.after) {
          host.script->fail_after(i.op, i.call, injected(i.op));
        } else {
          host.script->fail_at(i.op, i.call, injected(i.op));
        }
      }
      g_syncs = 0;
      g_point = n;
      g_cut = flow().cut;
      PowerCutModel model(host.dir.path());
      if (g_cut == Cut::PowerLoss) g_model = &model;
      os::sys::set_durability_hook(&cut_hook);
      const Result<> run = run_swept(host);
      if (g_syncs >= n) ::_exit(kCut);
      // The flow ran whole: how it ended proves what the sweep swept.
      nlohmann::json report = {{"syncs", g_syncs.load()}, {"ok", run.has_value()}, {"unfired", host.script->unfired()}};
      if (!run) report["error"] = run.error().message();
      write_file(uncut_report(), report.dump(), 0600);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == kCut;
  }

  std::string uncut_report() const { return scratch.path() + "/uncut.json"; }

  static void expect_state(const HostState& actual, std::initializer_list<const HostState*> allowed,
                           std::initializer_list<int> launches) {
    std::string diffs;
    bool matched = false;
    for (const HostState* a : allowed) {
      const std::string d = tree_diff(a->files, actual.files);
      matched = matched || d.empty();
      diffs += " [" + d + " ]";
    }
    EXPECT_TRUE(matched) << "host matches no allowed state:" << diffs;
    EXPECT_NE(std::find(launches.begin(), launches.end(), actual.launches), launches.end())
        << "launches: " << actual.launches;
  }

  LoopbackHttpServer server;
  const Release old{server, "1.4.0"};
  const Release middle{server, "1.4.5"};
  const Release current{server, "1.5.0"};
  const Release newer{server, "1.6.0"};
  TempDir saved;
  TempDir scratch;
};

TEST_P(CrashSweep, EveryCutEndsFinishedOrAsBefore) {
  TxnHost host;
  const HostState restored = prepare(host);
  save_template(host);

  // The states an uninterrupted history reaches from here.
  HostState installed, other_from_restored, other_from_installed;
  {
    restore_template(host);
    ASSERT_TRUE(run_same(host).has_value());
    installed = state_of(host);
    ASSERT_TRUE(host.run(newer).has_value());
    other_from_installed = state_of(host);
    restore_template(host);
    if (flow().prior == Prior::FailedUpgrade) {
      ASSERT_TRUE(host.run(current, true).has_value());
    }
    ASSERT_TRUE(host.run(newer).has_value());
    other_from_restored = state_of(host);
  }
  const std::string dir = host.transaction_dir(current);
  const std::string leaf = std::filesystem::path(dir).filename().string();

  int points = 0;
  const int prefix = shared_prefix(host);
  for (int n = prefix + 1;; n += stride()) {
    SCOPED_TRACE(flow().name + ": cut at durable write " + std::to_string(n));
    restore_template(host);
    if (!cut_at(host, n)) break;
    ++points;
    for (const Next next : {Next::SamePackage, Next::OtherPackage, Next::RecoveryOnly}) {
      SCOPED_TRACE("next run: " + to_name(next));
      // Each next run meets the cut afresh (a copy would give the directories new inodes, which
      // the cleanup ledger rightly refuses). What follows is judged from the cut it meets.
      if (next != Next::SamePackage) {
        restore_template(host);
        ASSERT_TRUE(cut_at(host, n));
      }
      const HostState cut = state_of(host);
      // The cut run committed, launched, and its journal no longer holds it open: a same-package
      // run starts a new transaction (and a new launch) instead of finishing this one.
      const auto status = journal_status(dir);
      const bool committed = tree_diff(cut.files, installed.files).empty() && cut.launches == installed.launches &&
                             (restored.files != installed.files || restored.launches != installed.launches) &&
                             (!status || *status == "committed");
      const int relaunch = committed ? 1 : 0;
      switch (next) {
        case Next::SamePackage: {
          const auto run = run_same(host);
          if (run) {
            expect_state(state_of(host), {&installed}, {installed.launches, installed.launches + relaunch});
          } else {
            // A launch that cannot be proven started is rolled back rather than advanced.
            EXPECT_EQ(run.error().kind(), errors::ErrorKind::Nested) << run.error().message();
            expect_state(state_of(host), {&restored}, {restored.launches});
          }
          break;
        }
        case Next::OtherPackage: {
          const bool blocked = blocks_others(dir);
          const auto run = host.run(newer);
          if (blocked) {
            ASSERT_FALSE(run.has_value());
            EXPECT_EQ(run.error().step(), "transaction_predecessor_recovery") << run.error().message();
            EXPECT_NE(run.error().message().find(leaf), std::string::npos);
            EXPECT_EQ(tree_diff(cut.files, state_of(host).files), "");
            // The exact original package finishes it, then the newer one proceeds.
            const auto finished = status ? host.run(current, true) : run_same(host);
            EXPECT_TRUE(finished.has_value()) << finished.error().message();
            const auto again = host.run(newer);
            ASSERT_TRUE(again.has_value()) << again.error().message();
          } else {
            ASSERT_TRUE(run.has_value()) << run.error().message();
          }
          expect_state(state_of(host), {&other_from_restored, &other_from_installed},
                       {other_from_restored.launches, other_from_installed.launches,
                        other_from_installed.launches + relaunch});
          break;
        }
        case Next::RecoveryOnly: {
          // A cleanup ledger left by the cut is finished first, and may take the directory with it.
          const auto area_before = host.transaction_area();
          const bool pending_cleanup = std::any_of(area_before.begin(), area_before.end(), [](const std::string& name) {
            return name.ends_with(".cleanup-ledger.json");
          });
          const auto run = host.run(current, true);
          // Without predecessors a pending ledger can only be the cut run's own terminal cleanup:
          // finishing it is all there is to recover.
          const bool own_cleanup = pending_cleanup && flow().prior != Prior::Predecessors;
          if ((status && !pending_cleanup) || own_cleanup) {
            EXPECT_TRUE(run.has_value()) << run.error().message();
          } else if (!run) {
            // Nothing to recover from without a journal: the same package starts afresh.
            const auto same = run_same(host);
            EXPECT_TRUE(same.has_value()) << same.error().message();
          }
          expect_state(state_of(host), {&restored, &installed},
                       {restored.launches, installed.launches, installed.launches + relaunch});
          break;
        }
      }
      EXPECT_EQ(temporaries(host), std::vector<std::string>{});
      std::vector<std::string> area = host.transaction_area();
      if (next == Next::RecoveryOnly && flow().prior == Prior::Predecessors) {
        // Recovery touches only its own transaction; predecessors wait for the next package run.
        std::erase_if(area, [](const std::string& name) { return !name.starts_with(".") && !name.starts_with("1.5.0-"); });
      }
      EXPECT_TRUE(area.empty()) << ::testing::PrintToString(area);
    }
    if (HasFailure()) break;  // one broken point is enough to read
  }
  if (HasFailure()) return;
  // The run that outlived the last point: its injected failures all fired and it ended in the first
  // of them (a failure the flow never reaches would sweep the plain flow under this flow's name), and
  // every stride-th of its points past the shared prefix was cut, more than a handful of them.
  ASSERT_TRUE(std::filesystem::exists(uncut_report())) << "no run of the flow ended uncut";
  const auto uncut = nlohmann::json::parse(read_file(uncut_report()));
  EXPECT_EQ(uncut.at("unfired"), nlohmann::json::array()) << "injected failures that never fired";
  if (flow().inject.empty()) {
    EXPECT_TRUE(uncut.at("ok").get<bool>()) << uncut.dump();
  } else {
    ASSERT_FALSE(uncut.at("ok").get<bool>()) << "the flow succeeded despite its injected failures";
    EXPECT_NE(uncut.at("error").get<std::string>().find(flow().inject.front().op), std::string::npos) << uncut.dump();
  }
  const int total = uncut.at("syncs").get<int>();
  EXPECT_GT(total - prefix, 3) << "durable points past the shared prefix";
  EXPECT_EQ(points, total > prefix ? (total - prefix - 1) / stride() + 1 : 0) << total << " durable points";
  RecordProperty("cut_points", points);
  std::cout << "[ sweep    ] " << flow().name << ": " << points << " cut points\n";
}

std::vector<Flow> flows() {
  std::vector<Flow> f = {
      {"fresh", Prior::Empty, Swept::Install, {}},
      {"upgrade", Prior::Old, Swept::Install, {}},
      {"reinstall", Prior::Current, Swept::Install, {}},
      {"repair", Prior::Current, Swept::Repair, {}},
      {"recovery", Prior::FailedUpgrade, Swept::Recovery, {}},
      {"reap_predecessors", Prior::Predecessors, Swept::Install, {}},
      {"fresh_power_loss", Prior::Empty, Swept::Install, {}, Cut::PowerLoss},
      {"upgrade_power_loss", Prior::Old, Swept::Install, {}, Cut::PowerLoss},
      {"repair_power_loss", Prior::Current, Swept::Repair, {}, Cut::PowerLoss},
      {"recovery_power_loss", Prior::FailedUpgrade, Swept::Recovery, {}, Cut::PowerLoss},
      {"reap_predecessors_power_loss", Prior::Predecessors, Swept::Install, {}, Cut::PowerLoss},
      {"launch_check_fails_power_loss",
       Prior::Old,
       Swept::Install,
       {{"desktop_launch_generation_check", 1}},
       Cut::PowerLoss},
      {"fresh_disk_full", Prior::Empty, Swept::Install, {}, Cut::DiskFull},
      {"upgrade_disk_full", Prior::Old, Swept::Install, {}, Cut::DiskFull},
      // Failures whose rollback is swept, rollback operations failing or half done included.
      {"launch_check_fails", Prior::Old, Swept::Install, {{"desktop_launch_generation_check", 1}}},
      {"launch_rollback_half_done",
       Prior::Old,
       Swept::Install,
       {{"desktop_launch_generation_check", 1}, {"desktop_launch_rollback", 1, true}}},
      {"launch_and_probe_fail", Prior::Old, Swept::Install, {{"desktop_launch", 1}, {"desktop_launch_recovery_probe", 1}}},
      {"desktop_half_done_rollback_fails",
       Prior::Old,
       Swept::Install,
       {{"desktop_install", 1, true}, {"desktop_rollback", 1}}},
      {"service_rollback_fails", Prior::Old, Swept::Install, {{"service_health", 1}, {"service_rollback", 1}}},
      {"record_half_done_finalize_fails",
       Prior::Old,
       Swept::Install,
       {{"managed_write", 2, true}, {"finalize_platform", 1}}},
      {"fresh_record_half_done_remove_fails",
       Prior::Empty,
       Swept::Install,
       {{"managed_write", 1, true}, {"managed_remove", 1, true}}},
      {"repair_health_and_rollback_fail",
       Prior::Current,
       Swept::Repair,
       {{"service_health", 1}, {"service_rollback", 1}}},
  };
  if (soak()) {
    // Operations that change nothing (reads, probes) fail only before their work: failing after it
    // would be the same flow.
    struct Op {
      std::string name;
      int calls;
      bool changes;
    };
    const std::vector<Op> ops = {
        {"managed_backup", 3, true},  {"managed_install", 1, true},  {"managed_read", 3, false},
        {"service_install", 1, true}, {"service_health", 1, false},  {"desktop_install", 1, true},
        {"desktop_identity", 1, false}, {"managed_write", 2, true},  {"desktop_launch", 1, true},
        {"desktop_launch_generation_check", 1, false}};
    for (const auto& [op, calls, changes] : ops) {
      for (int call = 1; call <= calls; ++call) {
        for (const bool after : {false, true}) {
          if (after && !changes) continue;
          f.push_back({"soak_" + op + "_" + std::to_string(call) + (after ? "_after" : ""), Prior::Old, Swept::Install,
                       {{op, call, after}}});
        }
      }
    }
  }
  return f;
}

INSTANTIATE_TEST_SUITE_P(Flows, CrashSweep, ::testing::ValuesIn(flows()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace halcyra::testing
