// The transport's queries: a GetPathTable answered at 100,000 paths against a bare copy of the
// path table's entries into a vector, and the round trip of one query through a running actor
// (sent into its inbox, answered through a one-shot) against a bare one-shot sent and received
// across the same executor, both as p50/p99 latency. The actor and the bare one-shot run on an
// io_context polled by the benchmark's thread, so the figures are handling, not thread wake-ups.
// Announces through the actor with and without a storage folder are BM_InboundAnnounceAccepted
// in transport_bench.
// The path query command against the same table (a miss, so the interface statistics are
// fetched too) against a bare GetPathTable query answered by the same handler in the same run;
// and a sweep of path requests over 5,000 contacts with the longest wait of a concurrent taker
// of the LXMF manager's lock (as send_announces takes it).

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <random>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "corvanta-commands/commands/network/paths.hpp"
#include "corvanta-commands/commands/network/views.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-transport/local_query.hpp"
#include "tests/harness/runtime_fixture.hpp"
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

// A runtime state whose node's transport answers every request from the 100,000-path state.
struct PathQueryBench {
  PathQueryBench() {
    auto [tx, rx] = base::channel<transport::TransportCommand>(16);
    inbox.emplace(tx);
    rx_.emplace(std::move(rx));
    corvanta::commands::testing::put_instance(fx.state(), std::move(tx));
  }
  // Runs `task` on the fixture's loop, answering the requests it sends, to its end.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto pending = fx.start(std::move(task));
    while (!pending.ready()) {
      fx.run_ready();
      while (auto command = rx_->try_recv()) {
        if (auto* rpc = std::get_if<transport::cmd::Rpc>(&*command))
          (void)rpc->reply.send(transport::handle_rpc(path_table_state().state, rpc->request));
      }
    }
    return pending.get();
  }

  corvanta::harness::RuntimeFixture fx;
  std::optional<transport::TransportInbox> inbox;

 private:
  std::optional<base::Receiver<transport::TransportCommand>> rx_;
};

void BM_PathQueryMiss(benchmark::State& bench) {
  PathQueryBench b;
  const std::string miss(32, 'f');
  for (auto _ : bench) {
    auto answer = b.run(corvanta::commands::api_path_query({b.fx.state_ptr()}, miss));
    if (!answer || !answer->contains("diagnostics")) bench.SkipWithError("no diagnosis");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_BarePathTableQuery(benchmark::State& bench) {
  PathQueryBench b;
  for (auto _ : bench) {
    auto answer = b.run(transport::query_local_transport(*b.inbox, transport::request::GetPathTable{},
                                                         b.fx.state().clock, b.fx.state().timers));
    if (!answer) bench.SkipWithError("no answer");
    benchmark::DoNotOptimize(answer);
  }
}

// request_contact_paths over 5,000 contacts while another thread takes the manager's lock
// again and again; longest_wait_us is the longest that thread waited, read_us the contacts
// read that no longer happens under the lock.
void BM_ContactPathSweep(benchmark::State& bench) {
  corvanta::harness::RuntimeFixture fx;
  const std::string identity = "0123456789abcdef0123456789abcdef";
  fx.activate_identity(identity, "00112233445566778899aabbccddeeff");
  fx.install_manager(identity, "00112233445566778899aabbccddeeff");
  fx.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
          "INSERT INTO contacts (dest_hash, identity_id) SELECT printf('%032x', i), '" + identity + "' FROM n");
  auto [tx, rx] = base::channel<transport::TransportCommand>(8192);
  {
    std::lock_guard lock(fx.state().lxmf.mutex);
    fx.state().lxmf.value->router.transport_sender = tx;
  }
  double longest_wait_us = 0;
  double read_us = 0;
  for (auto _ : bench) {
    while (rx.try_recv()) {
    }
    std::atomic<bool> done{false};
    std::chrono::nanoseconds longest{};
    std::thread taker([&] {
      while (!done.load()) {
        const auto asked = std::chrono::steady_clock::now();
        { std::lock_guard lock(fx.state().lxmf.mutex); }
        longest = std::max(longest, std::chrono::steady_clock::now() - asked);
      }
    });
    const uint64_t count = corvanta::commands::request_contact_paths(fx.state(), identity);
    done = true;
    taker.join();
    if (count != 5000) bench.SkipWithError("not every contact was asked for");
    longest_wait_us = std::max(longest_wait_us, std::chrono::duration<double, std::micro>(longest).count());
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(corvanta::db::get_contacts(fx.db(), identity));
    read_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  bench.counters["longest_wait_us"] = longest_wait_us;
  bench.counters["read_us"] = read_us;
}

BENCHMARK(BM_GetPathTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathQueryMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePathTableQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContactPathSweep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePathTableCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcRoundTrip)->Iterations(1);
BENCHMARK(BM_BareOneshot)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
