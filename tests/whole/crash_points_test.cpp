// The test program cut at its durability points: every flow is run once whole to learn its number of
// points, then again on fresh hosts ended with _exit at its n-th point, and each cut is followed by
// the next run (the same package, a newer package, or recovery-only). The host must end either fully
// at the new release or exactly as it was before the cut flow: files of the home, /Applications and
// /private/var/tmp byte for byte and mode for mode (plists, roster, Desktop bundle, installed-via
// record, transaction tree and stages among them), launchd's jobs and disabled database, and the
// processes running, with none left over from the cut.
//
// Size: HALCYRA_WHOLE_SOAK=1 sweeps every point of every flow against every next run; the default
// sweeps every flow at one point against one next run, and HALCYRA_WHOLE_STRIDE=k every k-th point
// of every flow. HALCYRA_WHOLE_SEED (default: the day) picks the point and the next run, and is printed.
// HALCYRA_WHOLE_NEXT=same_package|newer_package|recovery_only sweeps against that next run only, and
// HALCYRA_WHOLE_SHARD=i/k splits a strided sweep between k processes; HALCYRA_WHOLE_POINTS=87,88 runs
// exactly those cuts.
//
// A point is cut by a kill, which loses nothing the kernel accepted, and by a power cut, which keeps
// only what some process of the host made durable (its power log, replayed into the power-cut model
// of the host's disks), ends every process of the host, and boots it again before the next run. A
// power cut may also land between two syncs, with a seeded part of the writes since the last one on
// the disk. A soak or a strided sweep cuts each point all three ways; the default sample cuts each
// flow once by a kill and once by one of the power cuts (picked by the seed).
// HALCYRA_WHOLE_CUT=kill|power|partial sweeps one of the three.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string_view>

#include "support/power_cut.hpp"
#include "whole/whole_host.hpp"

namespace halcyra::testing::whole {
namespace {

enum class Prior { Empty, Old, Current, OldCutAfterCommit, UpgradeCutMidway, SwitchedWisp };
enum class Swept { Package, Recovery };
enum class Next { Same, Newer, Recovery };
enum class Cut { Kill, Power, PartialPower };

struct Flow {
  const char* name;
  Prior prior;
  Swept swept;
  const char* inject = nullptr;  // a host step that fails during the cut flow
  int status = 0;                // the exit status of the flow run whole
};

// Representative host steps of a rollback on a fresh Mac: before any launchd change, and after the
// takeover at the Desktop's assessment. (Over an installed release both fail in the checks of the
// installed files, before any mutation.)
const Flow kFlows[] = {
    {"fresh_install", Prior::Empty, Swept::Package},
    {"upgrade", Prior::Old, Swept::Package},
    {"reinstall", Prior::Current, Swept::Package},
    {"rollback_at_agentd_codesign", Prior::Empty, Swept::Package, "codesign-verify", 1},
    {"rollback_at_desktop_assessment", Prior::Empty, Swept::Package, "spctl", 1},
    {"recovery_only", Prior::UpgradeCutMidway, Swept::Recovery},
    {"cleanup_of_finished", Prior::OldCutAfterCommit, Swept::Package},
    // A Mac whose Wisp an earlier run switched to its own runtime: the upgrade restarts that job
    // onto the new binary, and its rollback (at the Desktop's unpacking, after the restart) starts it
    // again on the restored one.
    {"upgrade_of_switched_wisp", Prior::SwitchedWisp, Swept::Package},
    {"rollback_of_switched_wisp", Prior::SwitchedWisp, Swept::Package, "ditto", 1},
};

const char* to_name(Next n) {
  switch (n) {
    case Next::Same: return "same_package";
    case Next::Newer: return "newer_package";
    case Next::Recovery: return "recovery_only";
  }
  return "?";
}

struct Releases {
  ReleaseFixture old_release{ReleaseOptions{.version = "1.2.2"}};
  ReleaseFixture current{ReleaseOptions{.version = "1.2.3"}};
  ReleaseFixture newer{ReleaseOptions{.version = "1.2.4"}};
};

// Made on first use and kept until the program's tests are over, as its servers serve every host;
// then removed with their files, which would otherwise stay in the temporary directory for good.
Releases& releases() {
  struct Removal : ::testing::Environment {
    Releases* made = new Releases();
    void TearDown() override { delete made; }
  };
  static Releases* r = [] {
    auto* removal = new Removal();
    ::testing::AddGlobalTestEnvironment(removal);  // owned and torn down by the test program
    return removal->made;
  }();
  return *r;
}

// The default seed is the day: every test of one run samples alike, and the sample moves daily.
std::uint64_t seed() {
  static const std::uint64_t s = [] {
    const auto day = std::chrono::duration_cast<std::chrono::days>(std::chrono::system_clock::now().time_since_epoch());
    const std::uint64_t v = static_cast<std::uint64_t>(env_int("HALCYRA_WHOLE_SEED", static_cast<int>(day.count())));
    std::cout << "[ whole    ] HALCYRA_WHOLE_SEED=" << v << "\n";
    return v;
  }();
  return s;
}

// A whole run; `status` is checked unless absent.
void run_whole(const SimulatedHost& host, const std::vector<std::string>& args, std::optional<int> status = 0) {
  const HostRun run = host.run_installer(args, {}, 300);
  if (status) {
    ASSERT_EQ(run.status, *status) << run.err << "\n" << run.out;
  }
}

std::vector<std::string> swept_args(const Flow& flow) {
  const std::string& m = releases().current.manifest_path();
  return flow.swept == Swept::Recovery ? recovery_run(m) : package_run(m);
}

std::vector<std::string> next_args(const Flow& flow, Next next) {
  switch (next) {
    case Next::Same: return package_run(releases().current.manifest_path());
    case Next::Newer: return package_run(releases().newer.manifest_path());
    case Next::Recovery: return recovery_run(releases().current.manifest_path());
  }
  (void)flow;
  return {};
}

std::string transactions(const SimulatedHost& host) {
  return host.path("/private/var/tmp/halcyra-installer-transactions/") + std::to_string(host.console_user().uid);
}

// Puts a fresh host in the flow's prior state and arms its injected failure.
void prepare(const SimulatedHost& host, const Flow& flow) {
  SimulatedHost& h = const_cast<SimulatedHost&>(host);
  h.scenario("launchd-throttle-seconds", "0");
  const std::string& old_manifest = releases().old_release.manifest_path();
  switch (flow.prior) {
    case Prior::Empty: break;
    case Prior::Old: run_whole(host, package_run(old_manifest)); break;
    case Prior::Current: run_whole(host, package_run(releases().current.manifest_path())); break;
    case Prior::OldCutAfterCommit: {
      // An install cut at its last point: committed, its transaction directory not yet deleted.
      static const int last = [&] {
        SimulatedHost probe;
        probe.scenario("launchd-throttle-seconds", "0");
        return points_of_run(probe, package_run(old_manifest));
      }();
      const HostRun cut = run_cut_at(host, package_run(old_manifest), last);
      ASSERT_EQ(cut.status, kCutStatus) << cut.err;
      ASSERT_TRUE(std::filesystem::exists(transactions(host))) << "the cut left no finished transaction";
      break;
    }
    case Prior::UpgradeCutMidway: {
      // The old release installed, then an upgrade to the current one cut halfway: its transaction is
      // left running, with host mutations made, for recovery to undo.
      run_whole(host, package_run(old_manifest));
      const std::vector<std::string> upgrade = package_run(releases().current.manifest_path());
      static const int midway = [&] {
        SimulatedHost probe;
        probe.scenario("launchd-throttle-seconds", "0");
        run_whole(probe, package_run(old_manifest));
        return points_of_run(probe, upgrade) / 2;
      }();
      const HostRun cut = run_cut_at(host, upgrade, midway);
      ASSERT_EQ(cut.status, kCutStatus) << cut.err;
      break;
    }
    case Prior::SwitchedWisp: {
      // The shared runtime of an older release, adopted by Wisp "w1", then that release installed.
      const AdoptedWispMac mac = plant_adopted_wisp(host, read_file(releases().old_release.agentd_path()));
      const HostRun boot = host.launchctl_as_console({"bootstrap", "gui/5501", mac.plist});
      ASSERT_EQ(boot.status, 0) << boot.err;
      run_whole(host, package_run(old_manifest));
      break;
    }
  }
  if (flow.inject != nullptr) h.misbehave(flow.inject, 1, "", "injected failure");
}

void disarm(const SimulatedHost& host, const Flow& flow) {
  if (flow.inject != nullptr) const_cast<SimulatedHost&>(host).clear_scenario(flow.inject);
}

constexpr std::string_view kBlocked = "requires its exact signed manifest recovery before a new package may mutate";

const Next kNexts[] = {Next::Same, Next::Newer, Next::Recovery};

// The next runs swept after the cuts of a flow: all three in a soak, else one picked by the seed.
std::vector<Next> sampled_nexts(const Flow& flow) {
  if (const char* only = std::getenv("HALCYRA_WHOLE_NEXT")) {
    for (const Next n : kNexts) {
      if (std::string_view(only) == to_name(n)) return {n};
    }
  }
  if (soak() || env_int("HALCYRA_WHOLE_STRIDE", 0) > 0) return {std::begin(kNexts), std::end(kNexts)};
  return {kNexts[(seed() + std::hash<std::string>{}(flow.name)) % std::size(kNexts)]};
}

// The states a cut followed by each next run may end in, and the flow's number of points.
struct Outcomes {
  int points = 0;
  std::map<Next, std::vector<std::pair<std::string, HostState>>> allowed;
};

Outcomes outcomes(const Flow& flow, const std::vector<Next>& nexts) {
  Outcomes o;
  SimulatedHost host;
  prepare(host, flow);
  const HostState before = state_of(host);
  o.points = points_of_run(host, swept_args(flow), flow.status);
  disarm(host, flow);
  const HostState after_flow = state_of(host);
  for (const Next next : nexts) {  // same, newer, recovery: each leaves the host as the next expects
    auto& allowed = o.allowed[next];
    allowed = as_before_states(before);
    allowed.emplace_back("after the flow", after_flow);
    run_whole(host, next_args(flow, next), next == Next::Recovery ? std::nullopt : std::optional<int>(0));
    allowed.emplace_back(std::string("after the flow and the ") + to_name(next), state_of(host));
  }
  if (o.allowed.contains(Next::Newer)) {
    SimulatedHost other;
    prepare(other, flow);
    disarm(other, flow);
    // An unfinished transaction in the state before blocks the newer package, which then changes nothing.
    run_whole(other, next_args(flow, Next::Newer), std::nullopt);
    o.allowed[Next::Newer].emplace_back("the newer package over the state before", state_of(other));
  }
  return o;
}

const char* to_name(Cut c) {
  switch (c) {
    case Cut::Kill: return "kill";
    case Cut::Power: return "power cut";
    case Cut::PartialPower: return "power cut between syncs";
  }
  return "?";
}

std::vector<Cut> swept_cuts(const Flow& flow) {
  const std::string_view only = std::getenv("HALCYRA_WHOLE_CUT") != nullptr ? std::getenv("HALCYRA_WHOLE_CUT") : "";
  if (only == "kill") return {Cut::Kill};
  if (only == "power") return {Cut::Power};
  if (only == "partial") return {Cut::PartialPower};
  if (soak() || env_int("HALCYRA_WHOLE_STRIDE", 0) > 0) return {Cut::Kill, Cut::Power, Cut::PartialPower};
  return {Cut::Kill, (seed() + std::hash<std::string>{}(flow.name)) % 2 == 0 ? Cut::Power : Cut::PartialPower};
}

std::vector<int> sampled_points(const Flow& flow, Next next, Cut cut, int points) {
  std::vector<int> out;
  if (const char* only = std::getenv("HALCYRA_WHOLE_POINTS")) {  // "87,88": re-run exactly those cuts
    std::istringstream list(only);
    for (std::string n; std::getline(list, n, ',');) {
      const int v = std::atoi(n.c_str());
      if (v >= 1 && v <= points) {
        out.push_back(v);
      } else {
        ADD_FAILURE() << "HALCYRA_WHOLE_POINTS names \"" << n << "\", not one of the flow's points 1.." << points;
      }
    }
    return out;
  }
  const int stride = env_int("HALCYRA_WHOLE_STRIDE", soak() ? 1 : 0);
  if (stride > 0) {
    // HALCYRA_WHOLE_SHARD=i/k keeps every k-th of those, from the i-th: k processes share a sweep.
    int shard = 0, shards = 1;
    if (const char* v = std::getenv("HALCYRA_WHOLE_SHARD")) {
      if (std::sscanf(v, "%d/%d", &shard, &shards) != 2 || shards < 1 || shard < 0 || shard >= shards) shards = 1, shard = 0;
    }
    for (int n = 1, i = 0; n <= points; n += stride, ++i) {
      if (i % shards == shard) out.push_back(n);
    }
    return out;
  }
  std::seed_seq seq{seed(), static_cast<std::uint64_t>(std::hash<std::string>{}(flow.name)),
                    static_cast<std::uint64_t>(next), static_cast<std::uint64_t>(cut)};
  std::mt19937_64 rng(seq);
  out.push_back(1 + static_cast<int>(rng() % static_cast<std::uint64_t>(points)));
  return out;
}

// What a reboot changes in a host's state, whatever the run did: no app is open and no job runs
// that a login does not start (the Desktop's launch job, an app LaunchServices opened). Where an
// install launched the Desktop before the cut, the next run may or may not launch it again.
HostState rebooted(HostState s) {
  s = with_the_desktop_quit(std::move(s), true);
  std::string jobs;
  std::istringstream lines(s["launchd jobs"]);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("application.ai.halcyra.desktop.") == std::string::npos) jobs += line + "\n";
  }
  s["launchd jobs"] = jobs;
  return s;
}

// The disks of a host that a run writes, and the host tools' own state (launchd's database).
const char* const kDisks[] = {"/Applications", "/Users", "/private/var/tmp", "/.testhost/launchd"};

// The host's disks as a power cut at the run's n-th point leaves them (between that sync and the one
// before when `partial`), and the host booted again.
HostRun power_cut_at(SimulatedHost& host, const std::vector<std::string>& args, int n, bool partial) {
  std::vector<std::unique_ptr<PowerCutModel>> models;
  for (const char* disk : kDisks) models.push_back(std::make_unique<PowerCutModel>(host.path(disk)));
  host.open_power_log();
  const HostRun cut = run_cut_at(host, args, n);
  const auto records = host.power_off();
  // Each sync before the cut is in the log: a log that lost them would make the cut lose everything
  // since the host was prepared, and the next run would pass over the state before.
  EXPECT_GE(records.size(), static_cast<std::size_t>(n - 1)) << "the power log missed syncs of the run";
  for (std::size_t i = 0; i < models.size(); ++i) {
    models[i]->replay(records);
    if (partial) {
      models[i]->apply_partial(seed() * 1000003 + static_cast<std::uint64_t>(n) * 31 + i);
    } else {
      models[i]->apply();
    }
  }
  host.boot();
  return cut;
}

void check_cut(const Flow& flow, Next next, Cut kind, int n, int points,
               const std::vector<std::pair<std::string, HostState>>& allowed) {
  SCOPED_TRACE(std::string(flow.name) + " " + to_name(kind) + " at point " + std::to_string(n) + " of " +
               std::to_string(points) + ", then " + to_name(next));
  SimulatedHost host;
  prepare(host, flow);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const HostRun cut = kind == Cut::Kill ? run_cut_at(host, swept_args(flow), n)
                                        : power_cut_at(host, swept_args(flow), n, kind == Cut::PartialPower);
  EXPECT_EQ(cut.status, kCutStatus) << "the run ended before its point " << n << ": " << cut.err;
  disarm(host, flow);
  EXPECT_EQ(settle(host), std::vector<std::string>{}) << "processes outlived the cut run";
  HostRun after = host.run_installer(next_args(flow, next), {}, 300);
  if (next == Next::Newer && after.err.find(kBlocked) != std::string::npos) {
    // A transaction that made host mutations blocks every other package until its own package
    // recovers it; the operator's next step, then the newer package again, must end as required.
    EXPECT_EQ(host.run_installer(recovery_run(releases().current.manifest_path()), {}, 300).status, 0);
    after = host.run_installer(next_args(flow, next), {}, 300);
    EXPECT_EQ(after.status, 0) << after.err;
  }
  EXPECT_EQ(settle(host), std::vector<std::string>{}) << "processes outlived the next run";
  EXPECT_EQ(run_log_faults(host), std::vector<std::string>{});
  // The fence's generation slot is created by the first run of any kind and kept by design (its
  // generation only ever rises), so "as before" on a Mac that had none is judged without it, and a
  // Mac prepared by a killed run without the coordinator lock that run left.
  const auto view = [&](HostState s) { return kind != Cut::Kill ? rebooted(judged(std::move(s))) : judged(std::move(s)); };
  std::vector<std::pair<std::string, HostState>> expected;
  for (const auto& [name, with_fences] : allowed) expected.emplace_back(name, view(with_fences));
  std::string report;
  EXPECT_TRUE(matches_one(view(state_of(host)), expected, report))
      << "next run status " << after.status << "\n" << after.err << "\n" << report;
}

void PrintTo(const Flow& f, std::ostream* os) { *os << f.name; }

class CrashPoints : public ::testing::TestWithParam<Flow> {};

TEST_P(CrashPoints, EveryCutThenTheNextRunEndsAtTheNewReleaseOrAsBefore) {
  HALCYRA_REQUIRE_ROOT();
  const Flow& flow = GetParam();
  const std::vector<Next> nexts = sampled_nexts(flow);
  const Outcomes o = outcomes(flow, nexts);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GT(o.points, 0);
  std::cout << "[ whole    ] " << flow.name << ": " << o.points << " durability points\n";
  for (const Cut kind : swept_cuts(flow)) {
    for (const Next next : nexts) {
      const std::vector<int> points = sampled_points(flow, next, kind, o.points);
      // A selection that names no point of this flow would pass having cut nothing.
      ASSERT_FALSE(points.empty()) << "no point of " << o.points << " selected";
      std::cout << "[ whole    ]   " << to_name(kind) << ", then " << to_name(next) << ": " << points.size()
                << " cut(s), first at " << points.front() << "\n";
      for (const int n : points) check_cut(flow, next, kind, n, o.points, o.allowed.at(next));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Flows, CrashPoints, ::testing::ValuesIn(kFlows),
                         [](const ::testing::TestParamInfo<Flow>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace halcyra::testing::whole
