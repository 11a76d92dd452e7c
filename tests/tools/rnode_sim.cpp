// The simulated RNode radios as a program: `rnode_sim [ptys N] [tcp] [multi N]` makes N pty
// radios, a loopback TCP listener and/or a multi-radio device with N ports, prints one line per
// endpoint ("pty <path>", "tcp <port>", "multi <path>") and runs until its standard input closes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/rnode_sim.hpp"
#include "tests/harness/rnode_sim_multi.hpp"

int main(int argc, char** argv) {
  rns::harness::RNodeSimulator sim;
  std::vector<std::unique_ptr<rns::harness::RNodeMultiSimulator>> devices;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "ptys" && i + 1 < argc) {
      const int count = std::atoi(argv[++i]);
      for (int n = 0; n < count; ++n) std::printf("pty %s\n", sim.pty_path(sim.add_pty_radio()).c_str());
    } else if (word == "tcp") {
      std::printf("tcp %u\n", unsigned{sim.listen_tcp()});
    } else if (word == "multi" && i + 1 < argc) {
      const int ports = std::atoi(argv[++i]);
      if (ports < 1 || ports > 12) return 2;
      devices.push_back(std::make_unique<rns::harness::RNodeMultiSimulator>(sim, static_cast<uint8_t>(ports)));
      std::printf("multi %s\n", devices.back()->pty_path().c_str());
    } else {
      std::fprintf(stderr, "usage: rnode_sim [ptys N] [tcp] [multi N]\n");
      return 2;
    }
  }
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
