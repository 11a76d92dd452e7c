// Sends DATA packets through a node process and counts what arrives on its far side. It listens
// for the node's TCP client interface (printing the port), connects to the node's TCP server,
// learns the node's transport id from the announce it passes on, then floods.
//
//   traffic_source --node-port PORT [--packets N] [--rate PER_SECOND] [--size BYTES]
//
// Prints "traffic sink listening port=S" at once and, after the flood,
// "traffic flood sent=N received=M lost=L seconds=X packets_per_second=Y". Exits 0 when nothing
// was lost, 1 when something was, 2 on a bad argument, 3 when the node was not reached.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tests/harness/traffic_source.hpp"

namespace {

using namespace std::chrono_literals;
constexpr auto kReachLimit = 30s;

struct Arguments {
  uint16_t node_port = 0;
  corvanta::harness::FloodOptions flood{.packets = 10'000};
};

std::optional<double> number_of(const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || value < 0) return std::nullopt;
  return value;
}

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const auto value = number_of(argv[i + 1]);
    if (!value) return std::nullopt;
    if (option == "--node-port" && *value >= 1 && *value <= 65535) {
      out.node_port = static_cast<uint16_t>(*value);
    } else if (option == "--packets") {
      out.flood.packets = static_cast<uint64_t>(*value);
    } else if (option == "--rate") {
      out.flood.rate = *value;
    } else if (option == "--size" && *value <= 500) {
      out.flood.packet_size = static_cast<size_t>(*value);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || out.node_port == 0) return std::nullopt;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse_arguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: traffic_source --node-port PORT [--packets N] [--rate PER_SECOND] [--size BYTES]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  corvanta::harness::TrafficSink sink;
  std::printf("traffic sink listening port=%u\n", static_cast<unsigned>(sink.port()));
  corvanta::harness::TrafficSource source;
  if (!sink.accept(kReachLimit) || !source.connect(args->node_port, kReachLimit)) {
    std::printf("traffic node not reached\n");
    return 3;
  }
  const auto transport_id = corvanta::harness::learn_transport_id(source, sink, kReachLimit);
  if (!transport_id) {
    std::printf("traffic node passed no announce on\n");
    return 3;
  }
  const auto result = corvanta::harness::flood(source, sink, *transport_id, args->flood);
  std::printf("traffic flood sent=%llu received=%llu lost=%llu seconds=%.3f packets_per_second=%.0f\n",
              static_cast<unsigned long long>(result.sent), static_cast<unsigned long long>(result.received),
              static_cast<unsigned long long>(result.lost()), std::chrono::duration<double>(result.elapsed).count(),
              result.packets_per_second());
  return result.lost() == 0 ? 0 : 1;
}
