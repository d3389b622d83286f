#include <unistd.h>

#include <cerrno>

#include "cli/run.hpp"

namespace {

void write_all(int fd, const std::string& text) {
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

}  // namespace

int main(int argc, char** argv) {
  const halcyra::cli::RunOutput out = halcyra::cli::run_program(argc, argv, STDIN_FILENO);
  for (const auto& w : out.writes) write_all(w.fd, w.text);
  return out.status;
}
