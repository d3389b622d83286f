/*
 * Builds what the fence tests run against: slot bytes, a directory tree under a temporary root,
 * and forked children with another account's ids. account_guard resolves the contract's guard and
 * then maps its folder through the layout, so the tests stay inside that tree. Parent and child
 * take turns over two pipes: the child says a line, and the parent receives it and calls proceed
 * to release the child.
 */
#include "fence_support.hpp"

#include <grp.h>

#include <cstring>

namespace halcyra::contract::testing {

std::string slot_bytes(std::uint64_t generation) {
  GenerationSlot s = encode_generation_slot(generation);
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string bad_check_slot(std::uint64_t generation) {
  std::string s = slot_bytes(generation);
  // Byte 20 lies inside the check at bytes 16 to 23, so header and generation stay intact, and XOR
  // with a nonzero value is certain to change it.
  s[20] = static_cast<char>(s[20] ^ 0x5a);
  return s;
}

std::string os_error_text(int errno_value) {
  return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

std::string step_message(std::string_view detail) {
  return "macOS package executor failed during install_uninstall_exclusion: " + std::string(detail);
}

RootedHost::RootedHost() : layout(os::HostLayout::rooted(dir.path())) {
  ::chmod(dir.path().c_str(), 0755);
  // The umask can clear bits that mkdir asks for, so chmod sets the mode again.
  for (const char* sub : {"/private", "/private/var", "/private/var/tmp"}) {
    std::string p = dir.path() + sub;
    ::mkdir(p.c_str(), 0755);
    ::chmod(p.c_str(), 0755);
  }
  ::chmod(layout.private_var_tmp.c_str(), 01777);
}

std::string RootedHost::shared_dir() const {
  return layout.host_path("/private/var/tmp/halcyra-install-uninstall");
}
std::string RootedHost::shared_file(std::uint32_t uid) const {
  return shared_dir() + "/" + std::to_string(uid) + ".generation.fence";
}
std::string RootedHost::account_file(std::uint32_t uid) const {
  return layout.private_var_tmp + "/halcyra-install-uninstall." + std::to_string(uid) +
         ".generation.fence";
}

ResolvedExclusionGuard RootedHost::account_guard(std::uint32_t uid) const {
  ResolvedExclusionGuard guard = resolve_exclusion_guard(kAccountExclusionRole, uid).value();
  guard.path = layout.host_path(guard.path);
  return guard;
}

// Groups are dropped before the user id, because giving up root also gives up the right to change
// groups. Exit status 100 marks a failed switch.
Child::Child(uid_t uid, gid_t gid, std::function<int(Child&)> body) {
  int down[2];
  int up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    to_child_ = down[0];  // the child reads from here
    from_child_ = up[1];  // and writes here
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(100);
    ::_exit(body(*this));
  }
  ::close(down[0]);
  ::close(up[1]);
  to_child_ = down[1];
  from_child_ = up[0];
}

// The pipes close before the wait so that a child blocked in wait_for_parent() reads end of stream
// and can finish.
Child::~Child() {
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
  if (pid_ > 0) wait();
}

// One read may bring several lines or part of one, so the rest stays in buffered_. For "a\nb" and
// then end of stream, successive calls return "a", "b" and an empty string.
std::string Child::receive() {
  for (;;) {
    std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    char buf[512];
    ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n <= 0) return std::exchange(buffered_, {});
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::proceed() {
  char c = 'g';
  [[maybe_unused]] auto n = ::write(to_child_, &c, 1);
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, 0);
  // Forgetting the pid keeps the destructor from waiting again for a child already reaped.
  pid_ = -1;
  if (done < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void Child::say(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] auto n = ::write(from_child_, out.data(), out.size());
}

void Child::wait_for_parent() {
  char c;
  [[maybe_unused]] auto n = ::read(to_child_, &c, 1);
}

std::string describe(const Result<ExclusionFence>& r) {
  if (!r) return "err " + r.error().message();
  return "ok " + std::to_string(r->generation) + " " + r->path + (r->created ? " created" : " existing");
}

StatView stat_of(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link reports regular as false even when its target
  // is a file.
  if (::lstat(path.c_str(), &st) != 0) return {};
  return StatView{true, S_ISREG(st.st_mode), st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), st.st_size};
}

}  // namespace halcyra::contract::testing
