// A corvanta-node process T forwarding 500-byte DATA packets from a traffic source to a sink
// over loopback TCP: packets a second, T's CPU time per packet, packets lost, and T's resident
// memory idle, after each flood and after a settling time. Paced floods first (they must lose
// nothing), then floods as fast as T takes them.
//
//   node_flood [--node PATH] [--seconds S] [--rates R1,R2,...] [--floods N] [--settle S]
//
// `--rates 0` runs no paced flood.
//
// T runs with its own configuration directory and the log level of SPDLOG_LEVEL (default
// "warn", so that the console is not what is measured); its log is kept in node_flood.log in
// the current directory when --keep-log is given.
//
// The floor, measured in this process in the same run before the floods: the transport's
// forwarding handler taking the same packets straight from a frame onto a queue (no sockets,
// no framing, no inbox), with its reverse table full as the node's is through the floods.
// Each flood's CPU per packet is given as a multiple of it ("x floor"), and of the same
// handler with its reverse table kept small ("x empty"), which never displaces an entry.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "bench/forwarding_floor.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/traffic_source.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvanta::harness::FloodOptions;
using corvanta::harness::FloodResult;

constexpr auto kReachLimit = 30s;
constexpr size_t kPacketSize = 500;
constexpr uint64_t kFloorPackets = 400'000;

struct Options {
  std::string node = CORVANTA_NODE_PATH;
  double seconds = 8;
  std::vector<double> rates{20'000, 50'000};
  int floods = 5;
  double settle = 0;
  bool keep_log = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--keep-log") {
      out.keep_log = true;
      continue;
    }
    if (i + 1 == argc) return std::nullopt;
    const std::string value = argv[++i];
    if (option == "--node") {
      out.node = value;
    } else if (option == "--seconds") {
      out.seconds = std::atof(value.c_str());
    } else if (option == "--floods") {
      out.floods = std::atoi(value.c_str());
    } else if (option == "--settle") {
      out.settle = std::atof(value.c_str());
    } else if (option == "--rates") {
      out.rates.clear();
      std::stringstream list(value);
      for (std::string rate; std::getline(list, rate, ',');)
        if (std::atof(rate.c_str()) > 0) out.rates.push_back(std::atof(rate.c_str()));
    } else {
      return std::nullopt;
    }
  }
  if (out.seconds <= 0) return std::nullopt;
  return out;
}

// The node process, started on its own configuration and killed if still running at the end.
class Node {
 public:
  Node(const Options& options, uint16_t port, uint16_t sink_port) : dir_("node_flood") {
    std::ofstream(dir_ / "config") << "[reticulum]\n  enable_transport = Yes\n  share_instance = No\n\n[interfaces]\n"
                                   << "  [[Source]]\n    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n"
                                   << "    listen_port = " << port << "\n"
                                   << "  [[Sink]]\n    type = TCPClientInterface\n    target_host = 127.0.0.1\n"
                                   << "    target_port = " << sink_port << "\n";
    log_ = options.keep_log ? std::filesystem::absolute("node_flood.log") : dir_ / "node.log";
    const std::string config = dir_.path().string();
    const std::string log = log_.string();
    std::vector<char*> argv{const_cast<char*>(options.node.c_str()), const_cast<char*>("--config"),
                            const_cast<char*>(config.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::getenv("SPDLOG_LEVEL") == nullptr) ::setenv("SPDLOG_LEVEL", "warn", 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Node() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool running() const { return pid_ > 0; }
  // User and system time so far.
  std::chrono::duration<double> cpu() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // the name may hold spaces
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return std::chrono::duration<double>((user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  }
  // A field of /proc/PID/status, such as "VmRSS" (in kB) or "Threads".
  long status(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
        return std::atol(line.c_str() + field.size() + 1);
    return -1;
  }
  double rss_mb() const { return static_cast<double>(status("VmRSS")) / 1024.0; }
  // SIGTERM and the time until the process has exited.
  std::chrono::duration<double> stop() {
    const auto start = Clock::now();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return Clock::now() - start;
  }
  const std::filesystem::path& log() const { return log_; }

 private:
  base::TempDir dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

uint16_t free_port() {
  // A listening socket's port, free again once it is closed.
  corvanta::harness::TrafficSink probe;
  return probe.port();
}

// The in-process forwarding handler's CPU per packet, the best of three rounds. With
// `full_reverse_table` the table is first filled past its limit, as the node's is after the
// first fraction of a second of a flood (entries wait 480 s for proofs that never come), so
// that each packet takes the place of an entry; otherwise it is emptied every 65,536 packets.
double forwarding_floor_us(bool full_reverse_table) {
  base::log::set_level("", base::log::Level::warn);  // a routing line per packet is not the floor
  bench::ForwardingFloor floor(kPacketSize, /*clear_reverse_table=*/!full_reverse_table);
  if (!floor.ready()) return 0;
  const size_t limit = floor.actor().state.reverse_table.limit();
  const uint64_t warm = full_reverse_table ? limit + limit / 4 : kFloorPackets / 4;
  (void)floor.cpu_us_per_packet(warm);  // warm tables and allocator
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const double us = floor.cpu_us_per_packet(kFloorPackets);
    if (us > 0 && (best == 0 || us < best)) best = us;
  }
  return best;
}

struct Floors {
  double full = 0;   // the reverse table full, as through the floods
  double empty = 0;  // the reverse table emptied every 65,536 packets
};

void print_row(const std::string& run, const FloodResult& result, std::chrono::duration<double> cpu, double rss_mb,
               const Floors& floors) {
  const double per_packet = result.received > 0 ? cpu.count() * 1e6 / static_cast<double>(result.received) : 0;
  std::printf("%-18s %10llu %10llu %8llu %12.0f %12.2f %10.1f %10.2f %10.2f\n", run.c_str(),
              static_cast<unsigned long long>(result.sent), static_cast<unsigned long long>(result.received),
              static_cast<unsigned long long>(result.lost()), result.packets_per_second(), per_packet, rss_mb,
              floors.full > 0 ? per_packet / floors.full : 0, floors.empty > 0 ? per_packet / floors.empty : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: node_flood [--node PATH] [--seconds S] [--rates R1,R2] [--floods N] [--settle S] "
                 "[--keep-log]\n");
    return 2;
  }
  corvanta::harness::TrafficSink sink;
  const uint16_t port = free_port();
  Node node(*options, port, sink.port());
  corvanta::harness::TrafficSource source;
  if (!node.running() || !sink.accept(kReachLimit) || !source.connect(port, kReachLimit)) {
    std::fprintf(stderr, "node not reached; its log: %s\n", node.log().c_str());
    return 1;
  }
  const auto transport_id = corvanta::harness::learn_transport_id(source, sink, kReachLimit);
  if (!transport_id) {
    std::fprintf(stderr, "the node passed no announce on; its log: %s\n", node.log().c_str());
    return 1;
  }
  // Measured while the node idles: the start's own work is done by then.
  const Floors floors{forwarding_floor_us(true), forwarding_floor_us(false)};
  std::printf("node_flood: 500-byte DATA, source -> corvanta-node -> sink over loopback TCP, %.0f s a flood\n",
              options->seconds);
  std::printf("floor: in-process forwarding handler %.3f us/pkt with its reverse table full as the node's is "
              "(x floor), %.3f us/pkt with it emptied every 65,536 packets (x empty) (this run)\n",
              floors.full, floors.empty);
  std::printf("%-18s %10s %10s %8s %12s %12s %10s %10s %10s\n", "run", "sent", "received", "lost", "packets/s",
              "cpu us/pkt", "rss MB", "x floor", "x empty");
  std::printf("%-18s %10s %10s %8s %12s %12s %10.1f   threads %ld\n", "idle", "", "", "", "", "", node.rss_mb(),
              node.status("Threads"));
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(options->seconds));
  int failures = 0;
  auto run = [&](const std::string& name, FloodOptions flood) {
    const auto cpu_before = node.cpu();
    const FloodResult result = corvanta::harness::flood(source, sink, *transport_id, flood);
    print_row(name, result, node.cpu() - cpu_before, node.rss_mb(), floors);
    return result;
  };
  for (const double rate : options->rates) {
    const auto packets = static_cast<uint64_t>(rate * options->seconds);
    const FloodResult result = run("paced " + std::to_string(static_cast<long>(rate)) + "/s", {.packets = packets, .rate = rate});
    if (result.lost() != 0) ++failures;  // a paced flood must arrive whole
  }
  for (int i = 1; i <= options->floods; ++i)
    run("flood " + std::to_string(i), {.packets = UINT64_MAX, .rate = 0, .duration = duration});
  if (options->settle > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(options->settle));
    const std::string settled = "settled " + std::to_string(static_cast<long>(options->settle)) + " s";
    std::printf("%-18s %10s %10s %8s %12s %12s %10.1f\n", settled.c_str(), "", "", "", "", "", node.rss_mb());
  }
  std::printf("stop after SIGTERM: %.3f s\n", node.stop().count());
  return failures == 0 ? 0 : 1;
}
