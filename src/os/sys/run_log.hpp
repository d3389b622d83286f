// The package run's own account of what it did, for the administrator who reads a failed
// deployment at 2 a.m.: JSON lines appended to a root-owned log ("{logs}/installer.log", 0644), one
// record per event (the run's start and end, each host command, each change of the journal), each
// with its time and the run's pid. What it is not: a part of the transaction. A log that cannot be
// opened or written is silently absent; nothing here ever fails or slows a run beyond one write per
// record (and a data sync at the records that mark progress, so that the last one before a kill or a
// power cut is readable). Bounded: a file past kMaxRunLogBytes is rotated to ".1" and ".2", so the
// log never takes more than three such files. Secrets never reach it: every text is redacted (URL
// credentials, and the value after a token, password, secret, key or authorization name) and cut
// to a bound.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace halcyra::os::sys {

inline constexpr std::uint64_t kMaxRunLogBytes = 10ull << 20;
inline constexpr std::size_t kMaxRunLogText = 2048;  // bytes of one text field, before escaping

// Opens (creating where missing, 0755) the folder `below` under the folder `root` ("" for "/"), and
// its "installer.log", for this process's records: every folder below `root` must be a real
// directory of root that no one else may write (the admin group aside), reached without following
// a link, and the file a single-link regular file of root; otherwise no log. Only a root process
// logs. `max_bytes` is the rotation bound (tests use a small one).
void run_log_open(const std::string& root, std::string_view below, std::uint64_t max_bytes = kMaxRunLogBytes);
void run_log_close();
bool run_log_active();

struct RunLogText {
  std::string_view key;
  std::string_view value;
};
struct RunLogNumber {
  std::string_view key;
  long long value;
};

// One record: {"time": ISO 8601 UTC, "pid": n, "event": event, texts..., numbers...}. `durable`
// syncs its data before returning.
void run_log(std::string_view event, std::initializer_list<RunLogText> texts,
             std::initializer_list<RunLogNumber> numbers = {}, bool durable = false);

// `text` with URL credentials and named secrets replaced by "REDACTED", cut to kMaxRunLogText bytes.
std::string redact_for_log(std::string_view text);

}  // namespace halcyra::os::sys
