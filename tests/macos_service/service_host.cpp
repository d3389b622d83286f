/*
 * Drives the simulated Mac's own tools to set up the console user's agentd and launchd jobs, then
 * reads state back from what those tools print, log or store. One sealed agentd is built per
 * process and copied into each host's home. Starting a job goes from a written plist through
 * bootstrap to a pid lookup and, for a serving job, a wait on the daemon's record. Tool failures
 * are reported as non-fatal test failures, so callers continue with a pid of 0 or empty text.
 */
#include "service_host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/sha256.hpp"
#include "e2e_support.hpp"

namespace halcyra::testing {
namespace {

// Holds the same uid as ServiceHost::kUid, as do the database name in disabled() and the target in
// Rig::old_agent; they must change together.
constexpr std::string_view kDomain = "gui/5501";

// The host's agentd binary sealed with its version, made once per test program, and its digest.
struct SealedAgentd {
  std::string path;
  std::string sha256;
};
// The digest is taken after sealing, so it matches the bytes that copy_executable installs. The
// static directory keeps the sealed file available to later hosts in the process.
const SealedAgentd& sealed_agentd() {
  static TempDir dir;
  static const SealedAgentd agentd = [] {
    const std::string p = dir / "halcyra-agentd";
    std::filesystem::copy_file(SimulatedHost::testhost_binary(), p);
    const HostRun sealed =
        run_process({SimulatedHost::testhost_binary(), "seal", "--team", "HALCYRA123", "--identifier",
                     "ai.halcyra.agentd", "--extra", R"({"version":"1.4.0"})", p},
                    {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(sealed.status, 0) << sealed.err;
    return SealedAgentd{p, base::sha256_hex(read_file(p))};
  }();
  return agentd;
}

// Only the last directory gets the owner and mode; parents created on the way keep the defaults,
// so the constructor calls this for .local before .local/bin.
void owned_dir(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  std::filesystem::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void copy_executable(const std::string& from, const std::string& to, uid_t uid, gid_t gid) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(::chown(to.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
}

}  // namespace

void SteppedClock::sleep_for(std::chrono::nanoseconds span) {
  // With a 5 s step, a 200 ms sleep advances 5 s; with a zero step it advances 200 ms. The time
  // moves before on_sleep runs, so the callback sees the new now().
  now_ += step_.count() > 0 ? step_ : span;
  if (on_sleep) on_sleep();
}

// layout_ is built from sim_, so sim_ must stay declared before it.
ServiceHost::ServiceHost(bool with_agentd) : layout_(os::HostLayout::rooted(sim_.root())) {
  user_ = {"alice", sim_.home("alice"), kUid, kGid};
  owned_dir(user_.home + "/.local", kUid, kGid, 0755);
  owned_dir(user_.home + "/.local/bin", kUid, kGid, 0755);
  agentd_ = user_.home + "/.local/bin/halcyra-agentd";
  if (with_agentd) copy_executable(sealed_agentd().path, agentd_, kUid, kGid);
}

std::string ServiceHost::agentd_sha256() const { return sealed_agentd().sha256; }

std::vector<std::string> ServiceHost::calls(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& call : sim_.calls()) {
    const std::string tool = call["tool"];
    const auto& argv = call["argv"];
    // Drops root's calls, such as the launchctl commands the tests issue themselves.
    if (call["uid"] != kUid || argv.empty()) continue;
    std::string line;
    if (tool == "launchctl" && argv[0] != "asuser") {
      line = "launchctl";
    } else if (tool.starts_with("halcyra-agentd") && argv[0] != "serve") {
      line = "agentd";
    } else {
      continue;
    }
    // Arguments {"print", "gui/5501/x"} give "launchctl print gui/5501/x". Rig::mutations cuts the
    // verb out at offset 10, so the tool name and single space are relied on.
    for (const auto& a : argv) line += " " + a.get<std::string>();
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

std::string ServiceHost::agentd_copy(std::string_view host_path) {
  const std::string path = sim_.path(host_path);
  for (auto d = std::filesystem::path(path).parent_path(); !std::filesystem::exists(d); d = d.parent_path()) {
    std::filesystem::create_directories(d);
    ::chmod(d.c_str(), 0755);
  }
  // Copies from the home's agentd, so the host needs one there: with_agentd false leaves nothing
  // to copy unless the test placed a file.
  copy_executable(agentd_, path, 0, 0);
  return path;
}

pid_t ServiceHost::run(std::string_view label, const std::string& program, bool serving) {
  return job(label, program, serving, true);
}

pid_t ServiceHost::job(std::string_view label, const std::string& program, bool serving, bool start) {
  e2e::JobPlist plist;
  plist.label = std::string(label);
  plist.arguments = {program.empty() ? agentd_ : program, "serve"};
  plist.run_at_load = start;
  // A definition of root's beside the host's own state, where the code under test never looks.
  const std::string path = sim_.path("/.testhost/jobs/" + plist.label + ".plist");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_file(path, e2e::plist_text(plist), 0644);
  bootstrap(path);
  // A job that is only loaded has no process, and launchd_pid would fail the test for it.
  if (!start) return 0;
  return serving ? serving_pid(label) : launchd_pid(label);
}

void ServiceHost::bootstrap(const std::string& path) { launchctl({"bootstrap", std::string(kDomain), path}); }

pid_t ServiceHost::restart(std::string_view label) {
  launchctl({"kickstart", "-k", std::string(kDomain) + "/" + std::string(label)});
  return serving_pid(label);
}

pid_t ServiceHost::launchd_pid(std::string_view label) const {
  const std::string pid_text = e2e::print_field(print(label), "pid");
  EXPECT_FALSE(pid_text.empty()) << label << " is not running";
  return pid_text.empty() ? 0 : static_cast<pid_t>(std::stol(pid_text));
}

pid_t ServiceHost::serving_pid(std::string_view label) {
  const pid_t pid = launchd_pid(label);
  if (pid == 0) return 0;
  // The daemon records itself for `status` once it has started; a test that wants it to answer
  // waits for that record (a readiness wait, never a measured time).
  const std::string record = user_.home + "/.halcyra/agentd-serve.json";
  // A missing or half-written record parses to a discarded value, not an exception, and is tried
  // again. Comparing pids keeps a record left by the generation before a restart from ending the
  // wait early.
  EXPECT_TRUE(e2e::eventually([&] {
    std::ifstream in(record);
    const auto state = nlohmann::json::parse(in, nullptr, false);
    return state.is_object() && state.value("pid", 0) == pid;
  })) << label << " never answered for its pid " << pid;
  return pid;
}

void ServiceHost::launchctl(const std::vector<std::string>& args) {
  const HostRun r = sim_.tool("/bin/launchctl", args);
  EXPECT_EQ(r.status, 0) << "launchctl " << args.front() << ": " << r.err;
}

std::string ServiceHost::print(std::string_view label) const {
  const HostRun r = sim_.tool("/bin/launchctl", {"print", std::string(kDomain) + "/" + std::string(label)});
  // A failed print and an unknown label both give empty text, which running() reads as not
  // running.
  return r.status == 0 ? r.out : std::string();
}

bool ServiceHost::disabled(std::string_view label) const {
  const std::string db = sim_.path("/.testhost/launchd/disabled-gui-5501.json");
  if (::access(db.c_str(), F_OK) != 0) return false;
  const auto j = nlohmann::json::parse(read_file(db), nullptr, false);
  const std::string key(label);
  // contains() must come before j[key], since indexing a const object with an absent key is
  // undefined. An unreadable database or a non-boolean entry counts as not disabled.
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

}  // namespace halcyra::testing
