// A launchd job as the supervisor holds it, and the texts that launchctl prints about jobs, in the
// real tools' shape (tab-indented blocks, nested coalitions, both print-disabled spellings).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "launchd_plist.hpp"

namespace halcyra::testhost {

using Clock = std::chrono::steady_clock;

// One job of a gui/{uid} domain, as the supervisor holds it.
struct Job {
  JobDefinition def;
  std::uint32_t uid = 0;
  std::string plist_path;
  pid_t pid = 0;
  Clock::time_point started{};
  int runs = 0;
  std::optional<int> last_wait_status;
  std::optional<Clock::time_point> restart_at;
  bool stopping = false;  // exit is expected (bootout, kickstart -k): no KeepAlive restart
};

// `launchctl print gui/{uid}/{label}`; `throttle` is the job's effective throttle interval.
std::string render_print(const Job& job, int throttle);
// `launchctl print-disabled gui/{uid}` for a domain's label -> disabled database.
std::string render_print_disabled(const nlohmann::ordered_json& db, bool boolean_form);

}  // namespace halcyra::testhost
