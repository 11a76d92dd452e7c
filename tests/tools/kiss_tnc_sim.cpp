// Two simulated KISS TNCs on pseudo-terminals, for trying the modem interfaces by hand or from
// a test: prints "tnc0 <device>" and "tnc1 <device>", then runs until its standard input ends.
//
//   kiss_tnc_sim [--ax25] [--ready never|zero|one]

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/serial_fixtures/kiss_tnc_sim.hpp"

int main(int argc, char** argv) {
  rns::serial_fixtures::KissTncSimConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ax25") {
      config.mode = rns::serial_fixtures::TncMode::Ax25;
    } else if (arg == "--ready" && i + 1 < argc) {
      const std::string script = argv[++i];
      if (script == "zero") config.ready = rns::serial_fixtures::ReadyScript::NotReady;
      if (script == "one") config.ready = rns::serial_fixtures::ReadyScript::Ready;
    } else {
      std::fprintf(stderr, "usage: kiss_tnc_sim [--ax25] [--ready never|zero|one]\n");
      return 2;
    }
  }
  rns::serial_fixtures::KissTncSim sim(config);
  if (!sim.ok()) {
    std::fprintf(stderr, "kiss_tnc_sim: no pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("tnc0 %s\ntnc1 %s\n", sim.device(0).c_str(), sim.device(1).c_str());
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
  return 0;
}
