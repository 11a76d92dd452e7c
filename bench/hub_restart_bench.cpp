// How soon a queue recovers when its hub restarts: two messenger runtimes, each the runtime node
// tool in a process of its own, TCP clients of one corvanta-node hub on loopback. The sender
// queues 200 Direct messages; once 50 are delivered the hub is stopped with SIGTERM or SIGKILL
// and started again on its directory. The iteration's time is the span from the hub's return to
// the last "delivered"; "bound_ratio" is that span against the 15 s allowed, "first_bound_ratio"
// the span to the first "delivered" against the 8 s allowed. Of that span, "reconnect_s" is the
// clients' reconnect back-off still to run when the hub returned (the later client's, read from
// its "TCP client connected" line) and "reannounce_delay_s" the 2 s a re-announce after connect
// waits; "beyond_waits_s" is the rest: noticing the connection, announces, paths, the link and
// the first delivery.
//
//   BM_RecoverAfterHubRestart/15   SIGTERM
//   BM_RecoverAfterHubRestart/9    SIGKILL
//   BM_FindEachOtherAfterHubRestart: two clients that reached each other once, the hub killed
//     and started with no saved routing state, one message each way; from the return to the
//     later "delivered".
//   BM_AnnounceAfterEveryHubReturn: one client of a hub killed every 10-25 s (seeded) and started
//     with no saved routing state, twelve times; for every connection, the span until the hub
//     (that one or a later one) first learns the client's path from its announce. The iteration's
//     time is the longest span; "bound_ratio" is it against the 30 s re-announce spacing plus
//     the re-announce's 2 s delay.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <iostream>
#include <random>
#include <vector>
#include <string>

#include "bench/process_bench.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/restart_hub.hpp"

namespace {

using namespace std::chrono_literals;

constexpr size_t kMessages = 200;
constexpr size_t kDeliveredBeforeStop = 50;
constexpr double kBoundSeconds = 15.0;
constexpr double kFirstBoundSeconds = 8.0;
constexpr double kReannounceDelaySeconds = 2.0;

// Seconds from `since_us` to the later client's first connection after it; 0 when none came.
double reconnect_after(const corvanta::harness::ToolRuntime& a, const corvanta::harness::ToolRuntime& b,
                       int64_t since_us) {
  int64_t latest = since_us;
  for (const auto* runtime : {&a, &b}) {
    auto it = std::upper_bound(runtime->connected_at.begin(), runtime->connected_at.end(), since_us);
    if (it == runtime->connected_at.end()) return 0;
    latest = std::max(latest, *it);
  }
  return static_cast<double>(latest - since_us) / 1e6;
}

void BM_RecoverAfterHubRestart(benchmark::State& state) {
  const int signal = static_cast<int>(state.range(0));
  for (auto _ : state) {
    corvanta::harness::RestartableHub hub;
    corvanta::harness::ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port);
    corvanta::harness::ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", hub.port);
    const auto run =
        corvanta::harness::queue_through_hub_restart(hub, a, b, signal, kMessages, kDeliveredBeforeStop, 90s);
    if (!run.error.empty()) {
      state.SkipWithError((run.error + "\n" + a.log_tail()).c_str());
      return;
    }
    if (!a.failed.empty() || !run.all_ended) std::cerr << a.log_tail() << b.log_tail();
    state.SetIterationTime(run.recovery_s);
    state.counters["delivered"] = static_cast<double>(a.delivered.size());
    state.counters["failed"] = static_cast<double>(a.failed.size());
    state.counters["unsettled"] = static_cast<double>(kMessages - a.delivered.size() - a.failed.size());
    state.counters["recovery_s"] = run.recovery_s;
    state.counters["first_after_s"] = run.first_s;
    state.counters["bound_ratio"] = run.recovery_s / kBoundSeconds;
    state.counters["first_bound_ratio"] = run.first_s / kFirstBoundSeconds;
    const double reconnect_s = reconnect_after(a, b, run.returned_us);
    state.counters["reconnect_s"] = reconnect_s;
    state.counters["reannounce_delay_s"] = kReannounceDelaySeconds;
    state.counters["beyond_waits_s"] = run.first_s - reconnect_s - kReannounceDelaySeconds;
    (void)b.quit();
    (void)a.quit();
  }
}
BENCHMARK(BM_RecoverAfterHubRestart)
    ->Arg(SIGTERM)
    ->Arg(SIGKILL)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_FindEachOtherAfterHubRestart(benchmark::State& state) {
  using corvanta::harness::pump_until;
  for (auto _ : state) {
    corvanta::harness::RestartableHub hub;
    corvanta::harness::ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port);
    corvanta::harness::ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", hub.port);
    if (!hub.start()) return state.SkipWithError("hub not started");
    a.start();
    b.start();
    if (!pump_until({&a, &b}, hub, [&] { return a.ready && b.ready; }, 60s)) return state.SkipWithError("not ready");
    a.send_many(b.delivery_hex(), 1, "before-a");
    b.send_many(a.delivery_hex(), 1, "before-b");
    if (!pump_until({&a, &b}, hub, [&] { return a.delivered.size() == 1 && b.delivered.size() == 1; }, 120s)) {
      return state.SkipWithError("no first exchange");
    }
    if (auto failed = corvanta::harness::restart_hub(hub, a, b, SIGKILL, true)) {
      return state.SkipWithError(failed->c_str());
    }
    const int64_t returned_us = corvanta::harness::monotonic_us();
    a.send_many(b.delivery_hex(), 1, "after-a");
    b.send_many(a.delivery_hex(), 1, "after-b");
    const bool found =
        pump_until({&a, &b}, hub, [&] { return a.delivered.size() == 2 && b.delivered.size() == 2; }, 90s);
    int64_t last_us = returned_us;
    for (const auto* runtime : {&a, &b}) {
      for (const auto& [id, at] : runtime->delivered) last_us = std::max(last_us, at);
    }
    const double span_s = static_cast<double>(last_us - returned_us) / 1e6;
    if (!found) std::cerr << a.log_tail() << b.log_tail();
    state.SetIterationTime(span_s);
    state.counters["found"] = found ? 1 : 0;
    state.counters["span_s"] = span_s;
    state.counters["bound_ratio"] = span_s / kBoundSeconds;
    const double reconnect_s = reconnect_after(a, b, returned_us);
    state.counters["reconnect_s"] = reconnect_s;
    state.counters["beyond_reconnect_s"] = span_s - reconnect_s;
    (void)b.quit();
    (void)a.quit();
  }
}
BENCHMARK(BM_FindEachOtherAfterHubRestart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AnnounceAfterEveryHubReturn(benchmark::State& state) {
  using corvanta::harness::monotonic_us;
  using corvanta::harness::pump_until;
  constexpr int kRestarts = 12;
  constexpr double kAnnounceBoundSeconds = 32.0;
  constexpr const char* kConnected = "TCP client connected name=Hub";
  for (auto _ : state) {
    corvanta::harness::RestartableHub hub("info,rns_transport::actor::inbound=debug");
    corvanta::harness::ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port);
    auto& connects = a.watched[kConnected];
    if (!hub.start()) return state.SkipWithError("hub not started");
    a.start();
    if (!pump_until({&a}, hub, [&] { return a.ready; }, 60s)) return state.SkipWithError("not ready");
    std::mt19937 random(7);
    std::uniform_int_distribution<int> life_s(10, 25);
    std::vector<int64_t> heard;  // the first time each hub learnt the client
    const auto live_for = [&](std::chrono::milliseconds life) {
      bool noted = false;
      (void)pump_until({&a}, hub, [&] {
        if (!noted && hub.count_lines({"path learned from announce", a.delivery_hex()}) > 0) {
          heard.push_back(monotonic_us());
          noted = true;
        }
        return false;
      }, life);
    };
    for (int restart = 0; restart < kRestarts; ++restart) {
      live_for(std::chrono::seconds(life_s(random)));
      const size_t losses = a.connection_losses;
      hub.stop(SIGKILL);
      if (!pump_until({&a}, hub, [&] { return a.connection_losses > losses; }, 30s)) {
        return state.SkipWithError("the client did not see the hub go");
      }
      hub.forget_saved_routing();
      if (!hub.start()) return state.SkipWithError("hub not started again");
    }
    live_for(60s);
    const int64_t end_us = monotonic_us();
    double worst_s = 0;
    size_t late = 0;
    for (const int64_t connected : connects) {
      const auto next = std::lower_bound(heard.begin(), heard.end(), connected);
      const double span_s = static_cast<double>((next == heard.end() ? end_us : *next) - connected) / 1e6;
      worst_s = std::max(worst_s, span_s);
      if (span_s > kAnnounceBoundSeconds) ++late;
    }
    state.SetIterationTime(worst_s);
    state.counters["connections"] = static_cast<double>(connects.size());
    state.counters["hubs_heard"] = static_cast<double>(heard.size());
    state.counters["hubs"] = kRestarts + 1;
    state.counters["late"] = static_cast<double>(late);
    state.counters["worst_s"] = worst_s;
    state.counters["bound_ratio"] = worst_s / kAnnounceBoundSeconds;
    (void)a.quit();
  }
}
BENCHMARK(BM_AnnounceAfterEveryHubReturn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return corvanta::bench::run_process_benchmarks(argc, argv); }
