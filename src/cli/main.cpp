#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>

#include "cli/environment.hpp"
#include "cli/run.hpp"

namespace {

void write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed write to
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The last resort: whatever escapes (an allocation failure, a library that throws) ends the run
// with one line on standard error and status 1, never with an abort and a core dump.
// Nothing here allocates: the failure may be the allocator's.
[[noreturn]] void last_resort(const char* what) {
  write_all(STDERR_FILENO, "halcyra-installer-core: internal error: ");
  write_all(STDERR_FILENO, what);
  write_all(STDERR_FILENO, "\n");
  ::_exit(1);
}

// An exception that reached a noexcept frame ends here, still with its text when it has one.
[[noreturn]] void on_terminate() {
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      last_resort(e.what());
    } catch (...) {
    }
  }
  last_resort("terminated");
}

}  // namespace

int main(int argc, char** argv) try {
  halcyra::cli::start_process();
  std::set_terminate(on_terminate);
  const halcyra::cli::RunOutput out = halcyra::cli::run_program(argc, argv, STDIN_FILENO);
  for (const auto& w : out.writes) write_all(w.fd, w.text);
  return out.status;
} catch (const std::exception& e) {
  last_resort(e.what());
} catch (...) {
  last_resort("unknown exception");
}
