#pragma once
// Two runtimes that are TCP clients of a hub through relays that cut their connections again and
// again, while the first sends the second one Direct message a second, every fourth of them a
// resource. Free of GoogleTest, so
// that the benchmarks use it too.
//
//   LossyRelay to_a({.upstream_port = hub.port}), to_b({.upstream_port = hub.port});
//   ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", to_a.port()), b(TOOL_RUNTIME_NODE_PATH, "b", to_b.port());
//   auto run = run_connection_drops(hub, a, b, [&] { to_a.cut(); }, [&] { to_b.cut(); }, {.drops_for = 60s});

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/harness/restart_hub.hpp"

namespace corvanta::harness {

struct ConnectionDropOptions {
  // How long the connections are cut; the sends go on as long.
  std::chrono::milliseconds drops_for{std::chrono::seconds(60)};
  // Each cut comes this long after the one before, drawn evenly from the span, and falls on one
  // of the two connections, drawn as well.
  std::chrono::milliseconds least_gap{std::chrono::seconds(5)};
  std::chrono::milliseconds most_gap{std::chrono::seconds(15)};
  std::chrono::milliseconds send_every{std::chrono::seconds(1)};
  // How long the messages still under way when the drops end may take to end.
  std::chrono::milliseconds settle_limit{std::chrono::seconds(150)};
  uint64_t seed = 1;
};

struct ConnectionDropRun {
  std::string error;   // the step that failed; empty when the run went through
  bool all_ended = false;
  size_t cuts_a = 0;
  size_t cuts_b = 0;
  // The failed messages no line of the sender's log names.
  std::vector<std::string> failed_without_reason;
  // For each return of the second runtime's connection, the seconds until the hub had learnt its
  // path again (from then on it answers a path request for it).
  std::vector<double> learnt_after_s;
  // Returns after which the hub had not learnt it before the next cut.
  size_t learnt_too_late = 0;
  // From a message's queueing to its "delivered", over the delivered ones.
  double latency_max_s = 0;
  double latency_mean_s = 0;
};

// The hub must log "path learned from announce" lines (rns_transport::actor::inbound at debug).
// Starts the hub and both runtimes.
ConnectionDropRun run_connection_drops(RestartableHub& hub, ToolRuntime& a, ToolRuntime& b,
                                       const std::function<void()>& cut_a, const std::function<void()>& cut_b,
                                       const ConnectionDropOptions& options);

}  // namespace corvanta::harness
