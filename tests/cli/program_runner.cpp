/*
 * Forks and execs the installer with exactly the arguments and environment given, then feeds its
 * input and collects both output streams through pipes until they close. One poll loop serves all
 * three pipes, so neither process can stall the other on a full one. The child is reaped only
 * after that loop, when its output is complete.
 */
#include "program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "support/test_support.hpp"

namespace halcyra::testing {
namespace {

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of the program; the dup2 copies on 0, 1 and 2 lack the
    // flag and survive.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    r = fds[0];
    w = fds[1];
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProgramRun run_installer(const ProgramInput& input) {
  // A child that exits before reading its input must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string program = binary_path("halcyra-installer-core");
  // Built before fork because growing a vector allocates. The pointers borrow from program and
  // input, which outlive the exec.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : input.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : input.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Pipe in, out, err;
  int stdin_file = -1;
  if (input.stdin_path) {
    stdin_file = ::open(input.stdin_path->c_str(), O_RDONLY | O_CLOEXEC);
    if (stdin_file < 0) throw std::runtime_error("open stdin_path");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(stdin_file >= 0 ? stdin_file : in.r, 0);
    ::dup2(out.w, 1);
    ::dup2(err.w, 2);
    // The groups go first: after setuid the child may no longer change them.
    if (input.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*input.uid) != 0 || ::setuid(*input.uid) != 0)) {
      ::_exit(126);
    }
    if (input.address_space_bytes) {
      const rlimit limit{*input.address_space_bytes, *input.address_space_bytes};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // While the parent kept a write end open, its reads would never reach end of file.
  close_fd(in.r);
  close_fd(out.w);
  close_fd(err.w);

  ProgramRun run;
  std::size_t written = 0;
  if (input.stdin_path || input.stdin_bytes.empty()) close_fd(in.w);
  // A blocking write could wait on a child that is itself waiting for its output to be read.
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, O_NONBLOCK);
  char buffer[65536];
  while (out.r >= 0 || err.r >= 0) {
    // poll skips negative descriptors and sets their revents to 0, so closed pipes can stay in the
    // array.
    pollfd fds[3] = {{out.r, POLLIN, 0}, {err.r, POLLIN, 0}, {in.w, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out.r : err.r;
      if (fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) close_fd(fd);
    }
    if (in.w >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(in.w, input.stdin_bytes.data() + written, input.stdin_bytes.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.stdin_bytes.size()) close_fd(in.w);
    }
  }
  close_fd(in.w);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports -1.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // The child shared this open file description, so its offset shows what the child read.
  if (stdin_file >= 0) run.stdin_offset = static_cast<long>(::lseek(stdin_file, 0, SEEK_CUR));
  close_fd(stdin_file);
  return run;
}

}  // namespace halcyra::testing
