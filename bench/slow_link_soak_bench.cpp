// Long runs of steady Direct traffic between two messenger runtimes, each the runtime node tool
// in a process of its own, TCP clients of one corvanta-node hub on loopback: a message each way
// twice a second, 30 B to 6 KB of text (most of them resources).
//
//   BM_DeliveryUnderLatencySpells/300: each runtime behind a relay that holds every chunk
//     10-600 ms for 10-30 s at a time, then passes chunks at once for 10-30 s (no loss, no
//     kill), messages queued for 300 s; "delivered_ratio" is the share of the messages
//     delivered and "bound_ratio" that share against the 0.98 required.
//   BM_DeliveryUnderLatency/300: the same with the delays back to back, never a clear spell.
//     Delivery is then bound by the link's round trip (about 1.7 s): one message at a time per
//     link carries about one resource in 3 s each way, well below the 2 a second queued.
//   BM_MemoryUnderSteadyTraffic/900, /3600: no relay, messages queued for 900 s or an hour; each
//     runtime's resident memory is read every second, "a_growth" and "b_growth" are the largest
//     figure after the first 300 s against the figure at 300 s, and "bound_ratio" the larger of
//     them against 1.2. The "_anon_" figures are the same for the heap alone (no mapped files).
//
// Run it from the release build, pinned: taskset -c 2,3 build/release/bench/slow_link_soak_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "tests/harness/build_paths.hpp"
#include "tests/harness/delay_relay.hpp"
#include "tests/harness/restart_hub.hpp"
#include "tests/harness/two_way_traffic.hpp"

namespace {

using namespace std::chrono_literals;
using corvanta::harness::DelayRelay;
using corvanta::harness::RestartableHub;
using corvanta::harness::ToolRuntime;

constexpr double kDeliveredBound = 0.98;
constexpr double kGrowthBound = 1.2;
constexpr double kSettledAfterSeconds = 300;

void report(benchmark::State& state, const corvanta::harness::TwoWayResult& run) {
  state.counters["queued"] = static_cast<double>(run.queued);
  state.counters["delivered"] = static_cast<double>(run.delivered);
  state.counters["failed"] = static_cast<double>(run.failed);
  state.counters["rejected"] = static_cast<double>(run.rejected);
  state.counters["unsettled"] = static_cast<double>(run.unsettled);
  state.counters["failed_in_window"] = static_cast<double>(run.failed_in_window);
  state.counters["stored_twice"] = static_cast<double>(run.stored_twice);
  state.counters["delivered_not_stored"] = static_cast<double>(run.delivered_not_stored);
  state.counters["too_many_transfers"] = run.too_many_transfers ? 1 : 0;
}

void delivery_under_latency(benchmark::State& state, bool spells) {
  for (auto _ : state) {
    RestartableHub hub;
    std::optional<std::pair<std::chrono::seconds, std::chrono::seconds>> slow_for;
    if (spells) slow_for = {10s, 30s};
    DelayRelay to_a({.upstream_port = hub.port, .seed = 11, .slow_for = slow_for});
    DelayRelay to_b({.upstream_port = hub.port, .seed = 12, .slow_for = slow_for});
    ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", to_a.port());
    ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", to_b.port());
    const auto started = std::chrono::steady_clock::now();
    const auto run = corvanta::harness::run_two_way_traffic(
        hub, a, b, {.sending = std::chrono::seconds(state.range(0)), .seed = 5});
    if (!run.error.empty()) {
      state.SkipWithError((run.error + "\n" + a.log_tail() + b.log_tail()).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    report(state, run);
    const double ratio = run.queued == 0 ? 0 : static_cast<double>(run.delivered) / static_cast<double>(run.queued);
    state.counters["delivered_ratio"] = ratio;
    state.counters["bound_ratio"] = ratio / kDeliveredBound;
  }
}
void BM_DeliveryUnderLatency(benchmark::State& state) { delivery_under_latency(state, false); }
void BM_DeliveryUnderLatencySpells(benchmark::State& state) { delivery_under_latency(state, true); }
BENCHMARK(BM_DeliveryUnderLatencySpells)->Arg(300)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DeliveryUnderLatency)->Arg(300)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Resident bytes of one runtime: at the end of the first 300 s, and the most after it.
struct MemoryTrack {
  std::optional<uint64_t> settled;
  uint64_t start = 0;
  uint64_t most_after = 0;

  void note(uint64_t bytes, double seconds) {
    if (bytes == 0) return;
    if (start == 0) start = bytes;
    if (seconds < kSettledAfterSeconds) return;
    if (!settled) settled = bytes;
    most_after = std::max(most_after, bytes);
  }
  double growth() const { return settled ? static_cast<double>(most_after) / static_cast<double>(*settled) : 0; }
};

void BM_MemoryUnderSteadyTraffic(benchmark::State& state) {
  for (auto _ : state) {
    RestartableHub hub;
    ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port);
    ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", hub.port);
    MemoryTrack memory_a;
    MemoryTrack memory_b;
    MemoryTrack anon_a;
    MemoryTrack anon_b;
    const auto started = std::chrono::steady_clock::now();
    const auto sample = [&](double seconds) {
      memory_a.note(a.resident_bytes(), seconds);
      memory_b.note(b.resident_bytes(), seconds);
      anon_a.note(a.anonymous_bytes(), seconds);
      anon_b.note(b.anonymous_bytes(), seconds);
      if (static_cast<int64_t>(seconds) % 60 == 0) {
        std::cerr << "[ memory ] " << static_cast<int64_t>(seconds) << " s: a " << a.resident_bytes() / 1024
                  << " KiB (heap " << a.anonymous_bytes() / 1024 << "), b " << b.resident_bytes() / 1024
                  << " KiB (heap " << b.anonymous_bytes() / 1024 << ")\n";
      }
    };
    const auto run = corvanta::harness::run_two_way_traffic(
        hub, a, b, {.sending = std::chrono::seconds(state.range(0)), .seed = 9, .sample = sample});
    if (!run.error.empty()) {
      state.SkipWithError((run.error + "\n" + a.log_tail() + b.log_tail()).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    report(state, run);
    constexpr double kMiB = 1024.0 * 1024.0;
    for (const auto& [name, track] : {std::pair{"a", &memory_a}, std::pair{"b", &memory_b},
                                      std::pair{"a_anon", &anon_a}, std::pair{"b_anon", &anon_b}}) {
      state.counters[std::string(name) + "_start_mib"] = static_cast<double>(track->start) / kMiB;
      state.counters[std::string(name) + "_settled_mib"] = static_cast<double>(track->settled.value_or(0)) / kMiB;
      state.counters[std::string(name) + "_most_after_mib"] = static_cast<double>(track->most_after) / kMiB;
      state.counters[std::string(name) + "_growth"] = track->growth();
    }
    state.counters["bound_ratio"] = std::max(memory_a.growth(), memory_b.growth()) / kGrowthBound;
  }
}
BENCHMARK(BM_MemoryUnderSteadyTraffic)->Arg(900)->Arg(3600)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
