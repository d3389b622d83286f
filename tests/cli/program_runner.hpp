// Runs the built halcyra-installer-core as a child process: argv, environment and standard input
// given, standard output, standard error and exit status captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halcyra::testing {

struct ProgramRun {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
  long stdin_offset = -1;  // with stdin_path: how far the program read its standard input
};

struct ProgramInput {
  std::vector<std::string> args;
  std::vector<std::string> env;       // "NAME=value"; nothing else is inherited
  std::string stdin_bytes;            // written to a pipe, which is then closed
  std::optional<std::string> stdin_path;  // instead: this file opened read-only as standard input
  std::optional<unsigned> uid;            // run under this user and group id (needs root)
  std::optional<unsigned long> address_space_bytes;  // RLIMIT_AS of the child: allocations fail past it
};

ProgramRun run_installer(const ProgramInput& input);

}  // namespace halcyra::testing
