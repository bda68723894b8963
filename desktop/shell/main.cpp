// zelto-key: the desktop program.
#include <csignal>
#include <string>
#include <vector>

#include "shell/program.hpp"

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket now fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return program::program_main(args);
}
