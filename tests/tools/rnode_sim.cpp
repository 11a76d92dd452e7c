// The simulated RNode radios as a program: `rnode_sim [ptys N] [tcp]` makes N pty radios and/or
// a loopback TCP listener, prints one line per endpoint ("pty <path>", "tcp <port>") and runs
// until its standard input closes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/harness/rnode_sim.hpp"

int main(int argc, char** argv) {
  rns::harness::RNodeSimulator sim;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "ptys" && i + 1 < argc) {
      const int count = std::atoi(argv[++i]);
      for (int n = 0; n < count; ++n) std::printf("pty %s\n", sim.pty_path(sim.add_pty_radio()).c_str());
    } else if (word == "tcp") {
      std::printf("tcp %u\n", unsigned{sim.listen_tcp()});
    } else {
      std::fprintf(stderr, "usage: rnode_sim [ptys N] [tcp]\n");
      return 2;
    }
  }
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
