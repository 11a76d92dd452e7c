// Direct delivery while the connections to the hub drop: two messenger runtimes, each the runtime
// node tool in a process of its own, TCP clients of one corvanta-node hub on loopback through
// relays; for five minutes one of the two connections is cut every 5-15 s (seeded) while the
// first runtime sends the second a Direct message a second, every fourth a resource. The run
// then waits for every message to end. The iteration's time is the whole run.
//
// Counters: "delivered_ratio", the share of the queued messages delivered, and "bound_ratio", it
// against the 0.85 allowed (at least 1 passes); "failed" and "failed_unexplained" (failures no
// line of the sender's log names); "latency_max_s" and "latency_mean_s", from a message's
// queueing to its "delivered"; for each return of the receiver's connection, the seconds
// until the hub had learnt its path again, from which on it answers a path request for it:
// "answer_max_s", "answer_mean_s" and "answer_bound_ratio", the longest against the 3 s allowed
// (at most 1 passes), "answer_late" the returns it had not learnt before the next cut.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <numeric>

#include "base/log.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/connection_drops.hpp"
#include "tests/harness/lossy_relay.hpp"
#include "tests/harness/restart_hub.hpp"

namespace {

using namespace std::chrono_literals;

constexpr double kDeliveredBound = 0.85;
constexpr double kAnswerBoundSeconds = 3.0;

void BM_DirectWhileConnectionsDrop(benchmark::State& state) {
  base::log::set_level("", base::log::Level::warn);
  for (auto _ : state) {
    corvanta::harness::RestartableHub hub("info,rns_transport::actor::inbound=debug");
    rns::harness::LossyRelay to_a({.upstream_port = hub.port});
    rns::harness::LossyRelay to_b({.upstream_port = hub.port});
    corvanta::harness::ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", to_a.port());
    corvanta::harness::ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", to_b.port());
    const auto started = std::chrono::steady_clock::now();
    const auto run = corvanta::harness::run_connection_drops(
        hub, a, b, [&] { to_a.cut(); }, [&] { to_b.cut(); },
        {.drops_for = std::chrono::seconds(state.range(0)), .seed = static_cast<uint64_t>(state.range(1))});
    if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
    if (!run.all_ended) std::cerr << a.log_tail() << b.log_tail();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    const double queued = static_cast<double>(std::max<size_t>(a.queued.size(), 1));
    const double delivered = static_cast<double>(a.delivered.size()) / queued;
    state.counters["queued"] = static_cast<double>(a.queued.size());
    state.counters["delivered_ratio"] = delivered;
    state.counters["bound_ratio"] = delivered / kDeliveredBound;
    state.counters["failed"] = static_cast<double>(a.failed.size());
    state.counters["failed_unexplained"] = static_cast<double>(run.failed_without_reason.size());
    state.counters["latency_max_s"] = run.latency_max_s;
    state.counters["latency_mean_s"] = run.latency_mean_s;
    state.counters["cuts"] = static_cast<double>(run.cuts_a + run.cuts_b);
    const auto& spans = run.learnt_after_s;
    const double longest = spans.empty() ? 0 : *std::max_element(spans.begin(), spans.end());
    state.counters["answer_max_s"] = longest;
    state.counters["answer_mean_s"] =
        spans.empty() ? 0 : std::accumulate(spans.begin(), spans.end(), 0.0) / static_cast<double>(spans.size());
    state.counters["answer_bound_ratio"] = longest / kAnswerBoundSeconds;
    state.counters["answer_returns"] = static_cast<double>(spans.size());
    state.counters["answer_late"] = static_cast<double>(run.learnt_too_late);
    for (const auto& id : run.failed_without_reason) std::cerr << "failed with no logged reason: " << id << "\n";
    (void)b.quit();
    (void)a.quit();
  }
}
// Seconds of drops, seed.
BENCHMARK(BM_DirectWhileConnectionsDrop)
    ->Args({300, 7})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
