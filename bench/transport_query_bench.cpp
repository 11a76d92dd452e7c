// The transport's queries: a GetPathTable answered at 100,000 paths against a bare copy of the
// path table's entries into a vector, and the round trip of one query through a running actor
// (sent into its inbox, answered through a one-shot) against a bare one-shot sent and received
// across the same executor, both as p50/p99 latency. The actor and the bare one-shot run on an
// io_context polled by the benchmark's thread, so the figures are handling, not thread wake-ups.
// Announces through the actor with and without a storage folder are BM_InboundAnnounceAccepted
// in transport_bench.

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "base/timers.hpp"
#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/rpc/rpc.hpp"
#include "rns-transport/actor/state.hpp"
#include "rns-transport/ingress.hpp"
#include "rns-transport/transport_client.hpp"

namespace {

using namespace rns;

constexpr size_t kPaths = 100'000;
constexpr size_t kLatencySamples = 20'000;

// An actor's state with one interface and 100,000 live paths on it.
struct PathTableState {
  PathTableState() {
    auto [tx, rx] = base::channel<base::Bytes>(16);
    transport::InterfaceHandle handle(1, "bench1", std::move(tx));
    handle.ingress = transport::new_ingress_control(*clock);
    transport::handle_message(state, transport::cmd::RegisterInterface{std::move(handle), 1});
    queue.emplace(std::move(rx));
    std::mt19937_64 rng(11);
    for (size_t i = 0; i < kPaths; ++i) {
      transport::Hash16 destination;
      for (auto& b : destination) b = static_cast<uint8_t>(rng());
      transport::PathEntry path;
      path.timestamp = clock->now_timestamp();
      path.expires = path.timestamp + 604800;
      path.interface_id = 1;
      path.hops = 2;
      path.next_hop = destination;
      path.random_blobs.resize(4);
      state.path_table.insert_or_assign(destination, std::move(path));
    }
  }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  transport::TransportState state = transport::new_transport_state(clock).first;
  std::optional<base::Receiver<base::Bytes>> queue;
};

PathTableState& path_table_state() {
  static PathTableState s;
  return s;
}

void BM_GetPathTable(benchmark::State& bench) {
  auto& s = path_table_state();
  for (auto _ : bench) {
    auto response = transport::handle_rpc(s.state, transport::request::GetPathTable{});
    const auto* table = std::get_if<transport::response::PathTable>(&response);
    if (table == nullptr || table->rows.size() != kPaths) bench.SkipWithError("path table not answered");
    benchmark::DoNotOptimize(response);
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * kPaths));
}

void BM_BarePathTableCopy(benchmark::State& bench) {
  auto& s = path_table_state();
  for (auto _ : bench) {
    std::vector<std::pair<transport::Hash16, transport::PathEntry>> rows;
    rows.reserve(s.state.path_table.size());
    for (const auto& [destination, path] : s.state.path_table) rows.emplace_back(destination, path);
    benchmark::DoNotOptimize(rows);
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * kPaths));
}

// Times `round_trip` (which must end with its reply received) kLatencySamples times and reports
// the median and the 99th percentile in microseconds.
template <typename RoundTrip>
void report_latency(benchmark::State& bench, RoundTrip round_trip) {
  std::vector<double> micros;
  micros.reserve(kLatencySamples);
  for (auto _ : bench) {
    for (size_t i = 0; i < kLatencySamples; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!round_trip()) {
        bench.SkipWithError("no reply");
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  bench.counters["p50_us"] = micros[micros.size() / 2];
  bench.counters["p99_us"] = micros[micros.size() * 99 / 100];
  bench.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}

// Runs every handler ready on `io`.
void drain(asio::io_context& io) {
  io.restart();
  while (io.poll() != 0) io.restart();
}

void BM_RpcRoundTrip(benchmark::State& bench) {
  base::log::set_level("rns_transport::actor", base::log::Level::warn);
  asio::io_context io;
  base::ManualTimers timers;
  transport::TransportOptions options;
  options.clock = timers.clock();
  options.timers = timers;
  auto running = transport::start_transport(io.get_executor(), std::move(options));
  drain(io);
  report_latency(bench, [&] {
    auto reply = running.client.try_query(transport::request::GetLinkCount{});
    if (!reply) return false;
    drain(io);
    return reply->try_recv().has_value();
  });
  (void)running.client.try_shutdown();
  drain(io);
}

void BM_BareOneshot(benchmark::State& bench) {
  asio::io_context io;
  report_latency(bench, [&] {
    auto [tx, rx] = base::oneshot<transport::RpcResponse>();
    asio::post(io, [tx = std::move(tx)]() mutable { (void)tx.send(transport::response::IntResult{0}); });
    drain(io);
    return rx.try_recv().has_value();
  });
}

BENCHMARK(BM_GetPathTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePathTableCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcRoundTrip)->Iterations(1);
BENCHMARK(BM_BareOneshot)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
