// The cost of one maintenance pass over full tables: 100,000 live paths and 32,000
// path-request tags. "AllDue" makes every periodic job due (the pass after a resume, or the
// first one); "NothingDue" runs only the gates and the every-pass jobs, the pass of most
// ticks. Nothing expires, so every pass walks the same tables.
//
// "WorstPass" is a node that has heard 100,000 announces (paths, known destinations and
// rate records, an announce cache to sweep) with every job due, followed by 10 s of 250 ms
// ticks: the longest single pass is what the actor's inbox waits for.
//
// "QueuesAfterFlood" is a hub of 150 interfaces after a flood: every queue was filled by
// replays, each pass sends one announce per interface and prunes the queues; the figure is
// the pass and the entries the queues still hold. Argument 0 lifts the node's bound on queued
// announces, so that every queue holds its 16,384.
//
// "CrowdReplays" is a hub of 1,000 clients announcing at once: two waves of replays onto every
// other client's queue, past the node's bound; the longest single replay is what the actor's
// inbox waits for.
//
// "HeapReleaseAfterCrowd" is the heap a hub hands back once a crowd of 1,000 connections has
// gone (each had a 64 KiB read buffer and 200 small records, with a record kept for good now
// and then, as tables keep): the time of the trim, and the longest a 500-byte allocation on
// another thread (the actor taking a packet) waited while it ran, against the longest it waits
// without one (mode:0 waits a millisecond in the trim's place); mode:2 is the periodic look
// at the free heap instead of the trim.
//
// "CullAfterFlood" holds a flood's reverse entries through their lifetime: how many passes a
// minute keep the actor ticking for the cull's walk, and what they cost.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "rns-transport/actor/announce_queues.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/state.hpp"
#include "rns-wire/packet.hpp"

namespace {

using namespace rns;

constexpr size_t kPaths = 100'000;
constexpr size_t kTags = 32'000;

struct FullTables {
  explicit FullTables(bool whole_node = false) {
    auto [tx, rx] = base::channel<base::Bytes>(1024);
    transport::InterfaceHandle handle(1, "bench1", std::move(tx));
    handle.ingress = transport::new_ingress_control(*clock);
    state.interfaces.insert_or_assign(1, std::move(handle));
    queue = std::make_unique<base::Receiver<base::Bytes>>(std::move(rx));
    // Tables five times the destination budget: the walks over them are what is timed.
    state.destination_budget = 0;

    const double now = clock->now_timestamp();
    for (uint32_t i = 0; i < kPaths; ++i) {
      base::Hash16 destination{};
      std::memcpy(destination.data(), &i, sizeof(i));
      transport::PathEntry path;
      path.timestamp = now;
      path.expires = now + transport::kDefaultPathLifetime;
      path.interface_id = 1;
      path.hops = 2;
      state.path_table.insert_or_assign(destination, std::move(path));
    }
    for (uint32_t i = 0; i < kTags; ++i) {
      base::ByteVec key(32, 0);
      std::memcpy(key.data(), &i, sizeof(i));
      state.path_request_tags.insert_or_assign(std::move(key), now - 60.0);
    }
    state.first_interface_at = now - 10.0;
    state.startup_grace_done = true;
    if (whole_node) add_announce_records(now);
  }

  // What each announce leaves besides its path: a known destination, a rate record, and the
  // packet hash the announce-cache sweep must keep.
  void add_announce_records(double now) {
    state.storage_dir = "/nonexistent/corvanta-bench-storage";
    // File jobs run on the blocking pool, not in the actor's pass.
    state.blocking_runner = [this](std::function<void()> job) { blocking_jobs.push_back(std::move(job)); };
    for (auto& [destination, path] : state.path_table) {
      base::Hash32 packet_hash{};
      std::memcpy(packet_hash.data(), destination.data(), destination.size());
      path.packet_hash = packet_hash;
      transport::KnownDestination known;
      known.destination_hash = destination;
      known.timestamp = now;
      known.packet_hash = packet_hash;
      state.known_destinations.insert_or_assign(destination, std::move(known));
      state.rate_table[destination].last = now;
    }
  }

  void make_every_job_due() {
    transport::make_periodic_jobs_due(state);
  }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  transport::TransportState state = transport::new_transport_state(clock).first;
  std::unique_ptr<base::Receiver<base::Bytes>> queue;
  std::vector<std::function<void()>> blocking_jobs;
};

void BM_MaintenancePassAllDue(benchmark::State& bench) {
  FullTables tables;
  for (auto _ : bench) {
    tables.make_every_job_due();
    transport::run_maintenance_pass(tables.state);
  }
  if (tables.state.path_table.size() != kPaths || tables.state.path_request_tags.size() != kTags) {
    bench.SkipWithError("tables changed during the run");
  }
}
BENCHMARK(BM_MaintenancePassAllDue)->Unit(benchmark::kMillisecond);

void BM_MaintenancePassNothingDue(benchmark::State& bench) {
  FullTables tables;
  transport::run_maintenance_pass(tables.state);
  for (auto _ : bench) transport::run_maintenance_pass(tables.state);
}
BENCHMARK(BM_MaintenancePassNothingDue)->Unit(benchmark::kMillisecond);

void BM_MaintenanceWorstPass(benchmark::State& bench) {
  constexpr int kTicks = 40;
  FullTables tables(/*whole_node=*/true);
  double worst_ms = 0.0;
  for (auto _ : bench) {
    tables.make_every_job_due();
    for (int tick = 0; tick <= kTicks; ++tick) {
      if (tick > 0) tables.clock->advance(std::chrono::milliseconds(250));
      const auto started = std::chrono::steady_clock::now();
      transport::run_maintenance_pass(tables.state);
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
      worst_ms = std::max(worst_ms, took.count());
      for (auto& job : std::exchange(tables.blocking_jobs, {})) job();
    }
  }
  bench.counters["worst_pass_ms"] = worst_ms;
  if (tables.state.path_table.size() != kPaths || tables.state.known_destinations.size() != kPaths) {
    bench.SkipWithError("tables changed during the run");
  }
}
BENCHMARK(BM_MaintenanceWorstPass)->Unit(benchmark::kMillisecond);

// After a flood: two million reverse entries held for their eight minutes, passes every 250 ms.
// A pass that ends with the cull under way makes the actor tick again 250 ms later; the others
// let it sleep until the next deadline.
void BM_CullAfterFlood(benchmark::State& bench) {
  constexpr uint32_t kHeld = 2'000'000;
  constexpr int kPasses = 4 * 480;
  size_t walking = 0;
  double worst_ms = 0.0, total_ms = 0.0;
  for (auto _ : bench) {
    auto clock = std::make_shared<base::ManualClock>();
    transport::TransportState state = transport::new_transport_state(clock).first;
    auto [tx, rx] = base::channel<base::Bytes>(16);
    state.interfaces.insert_or_assign(1, transport::InterfaceHandle(1, "bench1", std::move(tx)));
    const double now = clock->now_timestamp();
    for (uint32_t i = 0; i < kHeld; ++i) {
      base::Hash16 key{};
      std::memcpy(key.data(), &i, sizeof(i));
      state.reverse_table.insert_or_assign(key, transport::ReverseEntry{1, 1, now, 1});
    }
    for (int pass = 0; pass < kPasses; ++pass) {
      clock->advance(std::chrono::milliseconds(250));
      const auto started = std::chrono::steady_clock::now();
      transport::run_maintenance_pass(state);
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
      worst_ms = std::max(worst_ms, took.count());
      total_ms += took.count();
      walking += state.maintenance.cull.running;
    }
  }
  const double runs = static_cast<double>(bench.iterations());
  bench.counters["walking_passes_per_min"] = static_cast<double>(walking) / runs / 8.0;
  bench.counters["cull_ms_per_min"] = total_ms / runs / 8.0;
  bench.counters["worst_pass_ms"] = worst_ms;
}
BENCHMARK(BM_CullAfterFlood)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_QueuesAfterFlood(benchmark::State& bench) {
  constexpr uint64_t kInterfaces = 150;
  auto clock = std::make_shared<base::ManualClock>();
  transport::TransportState state = transport::new_transport_state(clock).first;
  std::vector<base::Receiver<base::Bytes>> queues;
  for (uint64_t id = 1; id <= kInterfaces; ++id) {
    auto [tx, rx] = base::channel<base::Bytes>(1 << 16);
    transport::InterfaceHandle handle(id, "bench" + std::to_string(id), std::move(tx));
    handle.ingress = transport::new_ingress_control(*clock);
    handle.bitrate = 10'000'000;
    state.interfaces.insert_or_assign(id, std::move(handle));
    queues.push_back(std::move(rx));
  }
  state.first_interface_at = clock->now_timestamp() - 10.0;
  state.startup_grace_done = true;
  if (bench.range(0) == 0) state.queued_announce_budget = 0;
  transport::run_maintenance_pass(state);
  // Announces of the flood's destinations, as they come in: two to six hops, each replayed
  // onto every interface.
  for (uint32_t i = 0; i < transport::kMaxQueuedAnnounces; ++i) {
    wire::PacketHeader header;
    header.packet_type = wire::PacketType::ANNOUNCE;
    std::memcpy(header.dest_hash.data(), &i, sizeof(i));
    header.hops = static_cast<uint8_t>(2 + i % 5);
    base::ByteVec raw = wire::pack_packet_header(header);
    raw.resize(167, 0x33);
    state.local_destinations.insert(header.dest_hash);
    transport::replay_announce(state, raw, std::nullopt);
  }
  size_t queued = 0;
  for (const auto& [id, iface] : state.interfaces) queued += iface.announce_queue.size();
  bench.counters["queued_after_flood"] = static_cast<double>(queued);
  for (auto _ : bench) {
    clock->advance(std::chrono::milliseconds(250));
    transport::run_maintenance_pass(state);
    for (auto& rx : queues) {
      while (rx.try_recv()) {
      }
    }
  }
}
BENCHMARK(BM_QueuesAfterFlood)->Unit(benchmark::kMillisecond)->Iterations(2000)->Arg(0)->Arg(1);

// A hub of 1,000 accepted connections, each from a host of its own, whose clients announce at
// once: each announce is replayed towards every other client, twice (the rebroadcast and its
// repeat), past the node's bound on queued announces. The figure is one wave of replays, the
// longest single replay, and the entries queued after the waves.
void BM_CrowdReplays(benchmark::State& bench) {
  constexpr uint64_t kClients = 1'000;
  double longest_ms = 0;
  size_t queued = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    auto clock = std::make_shared<base::ManualClock>();
    transport::TransportState state = transport::new_transport_state(clock).first;
    std::vector<base::Receiver<base::Bytes>> receivers;
    for (uint64_t id = 1; id <= kClients; ++id) {
      auto [tx, rx] = base::channel<base::Bytes>(16);
      transport::InterfaceHandle handle(id, "client" + std::to_string(id), std::move(tx));
      handle.ingress = transport::new_ingress_control(*clock);
      handle.bitrate = 10'000'000;
      handle.listener_id = 9;
      handle.remote_host = "10." + std::to_string(id / 250) + "." + std::to_string(id % 250) + ".1";
      state.interfaces.insert_or_assign(id, std::move(handle));
      receivers.push_back(std::move(rx));
    }
    std::vector<base::ByteVec> announces;
    for (uint32_t i = 1; i <= kClients; ++i) {
      wire::PacketHeader header;
      header.packet_type = wire::PacketType::ANNOUNCE;
      std::memcpy(header.dest_hash.data(), &i, sizeof(i));
      header.hops = 1;
      base::ByteVec raw = wire::pack_packet_header(header);
      raw.resize(167, static_cast<uint8_t>(i));
      announces.push_back(std::move(raw));
      transport::PathEntry path;
      path.timestamp = clock->now_timestamp();
      path.expires = path.timestamp + transport::kDefaultPathLifetime;
      path.interface_id = i;
      path.hops = 1;
      state.path_table.insert_or_assign(header.dest_hash, std::move(path));
    }
    bench.ResumeTiming();
    for (int wave = 0; wave < 2; ++wave) {
      for (uint64_t id = 1; id <= kClients; ++id) {
        const auto start = std::chrono::steady_clock::now();
        transport::replay_announce(state, announces[id - 1], id);
        longest_ms = std::max(
            longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      clock->advance(std::chrono::seconds(5));
    }
    queued = state.queued_announce_sources.total();
  }
  bench.counters["longest_replay_ms"] = longest_ms;
  bench.counters["queued"] = static_cast<double>(queued);
}
BENCHMARK(BM_CrowdReplays)->Unit(benchmark::kMillisecond)->Iterations(3);

// The longest single 500-byte allocation and release on a thread of its own until `stop`.
double longest_allocation_us(const std::atomic<bool>& stop) {
  double longest = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const auto start = std::chrono::steady_clock::now();
    void* block = std::malloc(500);
    benchmark::DoNotOptimize(block);
    std::free(block);
    longest = std::max(longest, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return longest;
}

void BM_HeapReleaseAfterCrowd(benchmark::State& state) {
  constexpr size_t kConnections = 1'000;
  constexpr size_t kRecords = 200;
  const int64_t mode = state.range(0);  // 0: nothing, 1: the trim, 2: the look at the free heap
  std::vector<std::unique_ptr<char[]>> kept;
  double longest_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    double longest = 0;
    // The crowd is allocated and freed on the thread that then allocates packets: the trim
    // meets the arena that thread uses.
    std::thread actor([&] {
      std::vector<std::unique_ptr<char[]>> crowd;
      for (size_t c = 0; c < kConnections; ++c) {
        crowd.push_back(std::make_unique<char[]>(64 * 1024));
        std::memset(crowd.back().get(), 1, 64 * 1024);
        for (size_t r = 0; r < kRecords; ++r) {
          auto& into = r % 97 == 0 ? kept : crowd;
          into.push_back(std::make_unique<char[]>(64 + (r * 37) % 448));
          std::memset(into.back().get(), 1, 64);
        }
      }
      crowd.clear();
      ready = true;
      longest = longest_allocation_us(stop);
    });
    while (!ready) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.ResumeTiming();
    if (mode == 1) {
      malloc_trim(0);
    } else if (mode == 2) {
      benchmark::DoNotOptimize(mallinfo2().fordblks);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.PauseTiming();
    stop = true;
    actor.join();
    longest_us = std::max(longest_us, longest);
    state.ResumeTiming();
  }
  state.counters["longest_allocation_us"] = longest_us;
}
BENCHMARK(BM_HeapReleaseAfterCrowd)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  base::log::set_level("", base::log::Level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
