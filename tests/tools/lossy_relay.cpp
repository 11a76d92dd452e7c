// A slow, lossy link as a program: `lossy_relay <upstream port> [up B/s] [down B/s] [loss P]
// [seed N]` joins each client of a loopback port to the server on the upstream port,
// prints "relay <port>", and runs until its standard input closes; a line "stall <ms>" read
// there stalls the link, holding what is sent meanwhile ("stall <ms> drop": dropping it), and
// "loss <P>" changes the loss from then on. At the end it prints "up <bytes> <frames>
// <dropped>" and the same for "down".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/harness/lossy_relay.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: lossy_relay <upstream port> [up B/s] [down B/s] [loss P] [seed N]\n");
  return 2;
}

void print_counts(const char* name, const rns::harness::RelayCounts& c) {
  std::printf("%s %llu %llu %llu\n", name, static_cast<unsigned long long>(c.bytes),
              static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.dropped));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  rns::harness::LossyRelayOptions options;
  options.upstream_port = static_cast<uint16_t>(std::atoi(argv[1]));
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string word = argv[i];
    const char* value = argv[i + 1];
    if (word == "up") {
      options.up_rate = std::atof(value);
    } else if (word == "down") {
      options.down_rate = std::atof(value);
    } else if (word == "loss") {
      options.loss = std::atof(value);
    } else if (word == "seed") {
      options.seed = std::strtoull(value, nullptr, 10);
    } else {
      return usage();
    }
  }
  if (options.upstream_port == 0 || (argc % 2) != 0) return usage();
  rns::harness::LossyRelay relay(options);
  std::printf("relay %u\n", unsigned{relay.port()});
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("stall ", 0) == 0)
      relay.stall(std::chrono::milliseconds(std::atoll(line.c_str() + 6)), line.ends_with(" drop"));
    if (line.rfind("loss ", 0) == 0) relay.set_loss(std::atof(line.c_str() + 5));
  }
  print_counts("up", relay.counts(rns::harness::RelayDirection::Up));
  print_counts("down", relay.counts(rns::harness::RelayDirection::Down));
  return 0;
}
