// Direct delivery over a hub while another interface comes and goes: two messenger runtimes,
// each the runtime node tool in a process of its own, TCP clients of one corvanta-node hub on
// loopback; the sender's second TCP client interface, "Lan", goes to a listener that closes each
// connection 1.5 s after it came (the client's 5 s back-off brings it back). For a minute the
// sender queues one of fifty Direct messages every 1.2 s. The iteration's time is the span from
// the first send to the last "delivered"; "delivered_ratio" is the share delivered (bound 1.0),
// "link_restarts" the restarts of Direct links the Lan's returns caused (bound 0).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include "bench/process_bench.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/flapping_listener.hpp"
#include "tests/harness/restart_hub.hpp"

namespace {

using namespace std::chrono_literals;

constexpr size_t kMessages = 50;

void BM_DirectWhileAnotherInterfaceFlaps(benchmark::State& state) {
  using corvanta::harness::monotonic_us;
  using corvanta::harness::pump_until;
  for (auto _ : state) {
    corvanta::harness::RestartableHub hub;
    corvanta::harness::FlappingListener lan(1500ms);
    corvanta::harness::ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", hub.port,
                                     corvanta::harness::tcp_client("Lan", lan.port()));
    corvanta::harness::ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", hub.port);
    a.log_level = "warn,rns_interface::tcp=info,corvanta_runtime::lxmf=info";
    auto& restarts = a.watched["reopening Direct delivery links"];
    if (!hub.start()) return state.SkipWithError("hub not started");
    a.start();
    b.start();
    if (!pump_until({&a, &b}, hub, [&] { return a.ready && b.ready; }, 60s)) return state.SkipWithError("not ready");
    const size_t losses = a.connection_losses;
    const int64_t first_us = monotonic_us();
    for (size_t i = 0; i < kMessages; ++i) {
      a.send_many(b.delivery_hex(), 1, "m" + std::to_string(i) + "-");
      (void)pump_until({&a, &b}, hub, [] { return false; }, 1200ms);
    }
    const bool ended =
        pump_until({&a, &b}, hub, [&] { return a.delivered.size() + a.failed.size() == kMessages; }, 120s);
    int64_t last_us = first_us;
    for (const auto& [id, at] : a.delivered) last_us = std::max(last_us, at);
    if (!ended) std::cerr << a.log_tail() << b.log_tail();
    state.SetIterationTime(static_cast<double>(last_us - first_us) / 1e6);
    state.counters["delivered_ratio"] = static_cast<double>(a.delivered.size()) / kMessages;
    state.counters["failed"] = static_cast<double>(a.failed.size());
    state.counters["lan_losses"] = static_cast<double>(a.connection_losses - losses);
    state.counters["link_restarts"] = static_cast<double>(restarts.size());
    (void)b.quit();
    (void)a.quit();
  }
}
BENCHMARK(BM_DirectWhileAnotherInterfaceFlaps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return corvanta::bench::run_process_benchmarks(argc, argv); }
