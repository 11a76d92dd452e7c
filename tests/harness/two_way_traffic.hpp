#pragma once
// Steady Direct traffic both ways between two runtime node tool processes that are clients of
// one hub: a message each way at a fixed rate, of random sizes (most of them resources), then a
// wait until every message has ended, and what each side's database holds. Free of GoogleTest,
// so that the soak benchmarks use it too.
//
//   RestartableHub hub;
//   DelayRelay to_a({.upstream_port = hub.port}), to_b({.upstream_port = hub.port});
//   ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", to_a.port()), b(TOOL_RUNTIME_NODE_PATH, "b", to_b.port());
//   auto result = run_two_way_traffic(hub, a, b, {.sending = 30s});

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tests/harness/restart_hub.hpp"

namespace corvanta::harness {

struct TwoWayTraffic {
  std::chrono::seconds sending{30};  // how long messages are queued
  double per_second = 2;             // each way
  size_t min_size = 30;              // bytes of text
  size_t max_size = 6000;
  // When set, every such message of each side is a resource (1,000 bytes to `max_size`)
  // and the others fit one packet (up to 200 bytes); else every size is drawn alike.
  size_t resource_every = 0;
  uint64_t seed = 1;
  std::chrono::seconds settle{120};  // after the last one, for every message to end
  // Called about once a second while messages are queued, with the seconds since the first.
  std::function<void(double)> sample;
};

struct TwoWayResult {
  std::string error;  // the step that failed; empty when the run went through
  size_t queued = 0;  // both ways
  size_t delivered = 0;
  size_t failed = 0;
  size_t rejected = 0;
  size_t unsettled = 0;             // neither delivered, failed nor rejected at the end
  size_t failed_in_window = 0;      // "failed" before its Direct window had run out
  size_t stored_twice = 0;          // ids either database holds more than once
  size_t delivered_not_stored = 0;  // acknowledged, but absent from the recipient's database
  bool too_many_transfers = false;  // either runtime refused a resource for the per-link cap
};

// Starts the hub and both runtimes, lets each reach the other once, runs the traffic and stops
// the runtimes to read their databases.
TwoWayResult run_two_way_traffic(RestartableHub& hub, ToolRuntime& a, ToolRuntime& b, const TwoWayTraffic& traffic);

}  // namespace corvanta::harness
