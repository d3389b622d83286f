// Fixtures for the exclusion fence tests: generation file bytes, a rooted host with the real fence
// folders, and child processes that run as another account.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "contract/exclusion_fence.hpp"
#include "contract/generation_slots.hpp"
#include "os/host_layout.hpp"
#include "support/test_support.hpp"

namespace halcyra::contract::testing {

// The console user of the root-only tests: an account that exists nowhere but in file owners.
inline constexpr std::uint32_t kUser = 4242;
inline constexpr std::uint32_t kGroup = 4243;

std::string slot_bytes(std::uint64_t generation);
// A slot whose check does not match its generation, as a torn or damaged write leaves it.
std::string bad_check_slot(std::uint64_t generation);

std::string os_error_text(int errno_value);
// "macOS package executor failed during install_uninstall_exclusion: {detail}"
std::string step_message(std::string_view detail);

// A whole tree under a temporary directory laid out like the host's, with "/private/var/tmp" at 01777
// owned by root, and every level traversable by other accounts.
struct RootedHost {
  halcyra::testing::TempDir dir;
  os::HostLayout layout;

  RootedHost();
  std::string shared_dir() const;
  std::string shared_file(std::uint32_t uid) const;
  std::string account_file(std::uint32_t uid) const;
  // The contract's account guard with its folder mapped into this tree.
  ResolvedExclusionGuard account_guard(std::uint32_t uid) const;
};

// A forked child running as uid:gid (with no supplementary groups), talking to the parent over two
// pipes in lines. The body's return value is the child's exit status.
class Child {
 public:
  Child(uid_t uid, gid_t gid, std::function<int(Child&)> body);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Parent side.
  std::string receive();  // next line from the child; empty at end of stream
  void proceed();         // lets the child past its next wait_for_parent()
  int wait();             // exit status, or -1 when it did not exit normally

  // Child side.
  void say(const std::string& line);
  void wait_for_parent();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
};

// "ok {generation} {path} {created}" or "err {message}".
std::string describe(const Result<ExclusionFence>& r);

struct StatView {
  bool exists = false;
  bool regular = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // twelve permission bits
  off_t size = 0;
};
StatView stat_of(const std::string& path);

}  // namespace halcyra::contract::testing
