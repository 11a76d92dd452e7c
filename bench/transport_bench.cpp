// Inbound packets per second through one transport actor's command handling: local delivery,
// duplicate drops and forwarding (with the reverse table clear, and full as through most of a
// flood), and announce validations per second set against a bare
// Ed25519 verification loop measured in the same run; new announces accepted with and without
// a storage folder for the announce cache. Then the costs that grow with load: the duplicate
// filter (new hashes, and the insert that retires a full generation), outbound data with its
// receipts, announces replayed onto a full announce queue, and frames through the inbox.
//
// The actor's state is driven directly with handle_message (no inbox, no timers), so the
// figures are the cost of the handling itself. Logging is set to "warn": at "info" every data
// packet writes a routing line to the console, which would be all this measured.

#include <benchmark/benchmark.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "bench/forwarding_floor.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/announce_queues.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/state.hpp"
#include "rns-transport/ingress.hpp"
#include "rns-wire/packet.hpp"

namespace {

using base::ByteVec;
using base::Hash16;
using base::Hash32;
using namespace rns;

constexpr size_t kPayloadSize = 64;
constexpr size_t kPacketsBetweenCleanups = 1 << 16;

using bench::Actor;
using bench::numbered_frame;

ByteVec header1_data(const Hash16& destination) {
  wire::PacketHeader header;
  header.dest_hash = destination;
  ByteVec raw = wire::pack_packet_header(header);
  raw.resize(raw.size() + kPayloadSize, 0x5A);
  return raw;
}

ByteVec header2_data(const Hash16& destination, const Hash16& transport_id) {
  return corvanta::harness::transit_packet(transport_id, destination, wire::kHeader2Size + kPayloadSize);
}

void BM_InboundLocalDelivery(benchmark::State& bench) {
  Actor actor;
  const uint64_t interface_id = actor.add_interface();
  const Hash16 destination = identity::destination_hash("bench.local", identity::identity_generate().hash());
  auto [tx, rx] = base::channel<transport::DestinationEvent>(1024);
  transport::handle_message(actor.state, transport::cmd::RegisterDestination{"bench.local", destination, tx});
  const ByteVec pattern = header1_data(destination);
  uint64_t counter = 0;
  for (auto _ : bench) {
    actor.receive(numbered_frame(pattern, ++counter), interface_id);
    if (!rx.try_recv()) bench.SkipWithError("packet not delivered");
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()));
}
BENCHMARK(BM_InboundLocalDelivery);

void BM_InboundDuplicateDrop(benchmark::State& bench) {
  Actor actor;
  const uint64_t interface_id = actor.add_interface();
  const Hash16 destination = identity::destination_hash("bench.dup", identity::identity_generate().hash());
  const base::Bytes frame(header1_data(destination));
  actor.receive(frame, interface_id);  // the first copy is new; every later one a duplicate
  for (auto _ : bench) actor.receive(frame, interface_id);
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()));
}
BENCHMARK(BM_InboundDuplicateDrop);

// T in A - T - B: data from A addressed to T, for a destination one hop behind T.
void BM_InboundForwarding(benchmark::State& bench) {
  Actor t(true);
  const uint64_t from_a = t.add_interface();
  const uint64_t to_b = t.add_interface();
  const identity::Identity owner = identity::identity_generate();
  identity::Destination destination = identity::Destination::create(owner, "bench.forward");
  auto announce = identity::destination_announce(destination, owner, false, std::nullopt, t.clock->now_timestamp());
  t.receive(base::Bytes(*announce), to_b);  // T learns the path from B's announce
  if (!transport::lookup_live_path(t.state, destination.hash)) {
    bench.SkipWithError("no path learnt from the announce");
    return;
  }
  t.drain_queues();

  const ByteVec pattern = header2_data(destination.hash, *t.state.transport_identity_hash);
  uint64_t counter = 0;
  for (auto _ : bench) {
    t.receive(numbered_frame(pattern, ++counter), from_a);
    if (!t.queues[to_b - 1].try_recv()) bench.SkipWithError("packet not forwarded");
    // Reverse entries wait for proofs that never come; the maintenance pass would cull them.
    if (counter % kPacketsBetweenCleanups == 0) t.state.reverse_table.clear();
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()));
}
BENCHMARK(BM_InboundForwarding);

// The same with T's reverse table full, as through most of a long flood: each packet takes the
// place of an entry.
void BM_InboundForwardingFullReverseTable(benchmark::State& bench) {
  base::log::set_level("", base::log::Level::warn);
  bench::ForwardingFloor floor(500, /*clear_reverse_table=*/false);
  const size_t limit = floor.actor().state.reverse_table.limit();
  for (size_t i = 0; i < limit + limit / 4; ++i) {
    if (!floor.forward_one()) {
      bench.SkipWithError("packet not forwarded");
      return;
    }
  }
  for (auto _ : bench) {
    if (!floor.forward_one()) bench.SkipWithError("packet not forwarded");
  }
  bench.counters["displaced"] = static_cast<double>(floor.actor().state.reverse_table.displaced());
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()));
}
BENCHMARK(BM_InboundForwardingFullReverseTable);

// Announces of 64 known destinations heard again: each one is fully validated (signature,
// destination, rate) and then ignored as a replay, so the tables do not grow.
void BM_InboundAnnounceValidation(benchmark::State& bench) {
  Actor actor;
  const uint64_t interface_id = actor.add_interface();
  std::vector<base::Bytes> announces;
  for (int i = 0; i < 64; ++i) {
    const identity::Identity owner = identity::identity_generate();
    identity::Destination destination = identity::Destination::create(owner, "bench.announce");
    auto packet = identity::destination_announce(destination, owner, false, std::nullopt, actor.clock->now_timestamp());
    announces.emplace_back(*packet);
    actor.receive(announces.back(), interface_id);
  }
  if (actor.state.path_table.size() != announces.size()) {
    bench.SkipWithError("announces were not accepted");
    return;
  }
  size_t next = 0;
  for (auto _ : bench) {
    actor.receive(announces[next], interface_id);
    next = (next + 1) % announces.size();
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()));
}
BENCHMARK(BM_InboundAnnounceValidation);

// A storage folder under the system's temporary directory, removed with everything in it.
struct TempStorage {
  TempStorage() {
    std::string pattern = (std::filesystem::temp_directory_path() / "transport_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TempStorage() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// New announces, each accepted and learnt: with a storage folder (argument 1) every one is
// also put in the announce cache, whose file jobs go to a pool of two threads as the
// runtime's blocking pool would run them. The actor's own time is what is measured.
void BM_InboundAnnounceAccepted(benchmark::State& bench) {
  const bool with_storage = bench.range(0) != 0;
  constexpr size_t kAnnounces = 256;
  std::vector<base::Bytes> announces;
  const base::ManualClock clock;
  for (size_t i = 0; i < kAnnounces; ++i) {
    const identity::Identity owner = identity::identity_generate();
    identity::Destination destination = identity::Destination::create(owner, "bench.announce");
    announces.emplace_back(
        *identity::destination_announce(destination, owner, false, std::nullopt, clock.now_timestamp()));
  }
  asio::thread_pool pool(2);
  std::atomic<int> pending_jobs = 0;
  auto runner = [&](std::function<void()> job) {
    ++pending_jobs;
    asio::post(pool, [&pending_jobs, job = std::move(job)] {
      job();
      --pending_jobs;
    });
  };
  // The folder goes once the jobs writing into it are done.
  auto wait_for_jobs = [&] {
    while (pending_jobs.load() != 0) std::this_thread::yield();
  };
  std::unique_ptr<TempStorage> storage;
  std::unique_ptr<Actor> actor;
  uint64_t interface_id = 0;
  size_t next = kAnnounces;
  for (auto _ : bench) {
    if (next == kAnnounces) {
      // A fresh actor (and folder) for every round through the announces, so each one is new.
      bench.PauseTiming();
      actor.reset();
      wait_for_jobs();
      storage.reset();
      actor = std::make_unique<Actor>();
      interface_id = actor->add_interface();
      if (with_storage) {
        storage = std::make_unique<TempStorage>();
        actor->state.storage_dir = storage->path;
        actor->state.blocking_runner = runner;
      }
      next = 0;
      bench.ResumeTiming();
    }
    actor->receive(announces[next++], interface_id);
  }
  if (actor->state.path_table.size() != next) bench.SkipWithError("announces were not accepted");
  actor.reset();
  wait_for_jobs();
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()));
}
BENCHMARK(BM_InboundAnnounceAccepted)->Arg(0)->Arg(1)->UseRealTime();

// The signature check alone, over data of an announce's size.
void BM_Ed25519Verify(benchmark::State& bench) {
  const identity::Identity owner = identity::identity_generate();
  const Hash16 destination = identity::destination_hash("bench.announce", owner.hash());
  const auto announce = *identity::build_announce(owner, "bench.announce", std::nullopt, std::nullopt);
  const ByteVec signed_data = identity::announce_signed_data(destination, announce);
  const crypto::Key32 public_key = owner.ed25519_public();
  for (auto _ : bench) {
    auto verified = crypto::ed25519_verify(public_key, signed_data, announce.signature);
    if (!verified) bench.SkipWithError("signature did not verify");
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()));
}
BENCHMARK(BM_Ed25519Verify);

// A distinct 32-byte hash per counter value.
Hash32 numbered_hash(uint64_t counter) {
  Hash32 hash{};
  std::memcpy(hash.data(), &counter, sizeof(counter));
  std::memcpy(hash.data() + 16, &counter, sizeof(counter));
  return hash;
}

// New packet hashes into the duplicate filter at its real size, rotations included.
void BM_HashlistInsertNew(benchmark::State& bench) {
  Actor actor;
  uint64_t counter = 0;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(transport::hashlist_insert_if_new(actor.state.packet_hashlist, numbered_hash(++counter)));
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()));
}
BENCHMARK(BM_HashlistInsertNew);

// The one insert that finds the current generation full and retires it, with both
// generations full: the stall a busy node sees once per generation.
void BM_HashlistRetiringInsert(benchmark::State& bench) {
  Actor actor;
  uint64_t counter = 0;
  auto& hashlist = actor.state.packet_hashlist;
  for (auto _ : bench) {
    bench.PauseTiming();
    for (size_t i = 0; i < transport::kHashlistMaxEntries; ++i) {
      transport::hashlist_insert_if_new(hashlist, numbered_hash(++counter));
    }
    while (hashlist.current.size() < transport::kHashlistMaxEntries / 2) {
      transport::hashlist_insert_if_new(hashlist, numbered_hash(++counter));
    }
    bench.ResumeTiming();
    transport::hashlist_insert_if_new(hashlist, numbered_hash(++counter));
  }
}
BENCHMARK(BM_HashlistRetiringInsert)->Iterations(3)->Unit(benchmark::kMicrosecond);

// Outbound data to a destination with a path, 150,000 packets per second of the manual clock,
// with a maintenance pass every 250 ms of it: every packet makes a receipt, and the
// receipts are capped while they pile up.
void BM_OutboundDataWithReceipts(benchmark::State& bench) {
  constexpr uint64_t kPacketsPerSecond = 150'000;
  constexpr uint64_t kPacketsPerTick = kPacketsPerSecond / 4;
  Actor actor;
  const uint64_t interface_id = actor.add_interface();
  const Hash16 destination = identity::destination_hash("bench.outbound", identity::identity_generate().hash());
  transport::PathEntry path;
  path.timestamp = actor.clock->now_timestamp();
  path.expires = path.timestamp + transport::kDefaultPathLifetime;
  path.interface_id = interface_id;
  path.hops = 1;
  actor.state.path_table.insert_or_assign(destination, std::move(path));
  const ByteVec pattern = header1_data(destination);
  uint64_t counter = 0;
  for (auto _ : bench) {
    transport::OutboundPacket packet{numbered_frame(pattern, ++counter), destination};
    transport::handle_message(actor.state, transport::cmd::Outbound{std::move(packet)});
    if (!actor.queues[0].try_recv()) bench.SkipWithError("packet not sent");
    actor.clock->advance(std::chrono::nanoseconds(1'000'000'000 / kPacketsPerSecond));
    if (counter % kPacketsPerTick == 0) transport::run_maintenance_pass(actor.state);
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()));
}
BENCHMARK(BM_OutboundDataWithReceipts);

// Announces replayed onto an interface whose queue is full and waiting for its cap: each one
// pushes the oldest out.
void BM_AnnounceReplayOntoFullQueue(benchmark::State& bench) {
  Actor actor;
  const uint64_t interface_id = actor.add_interface();
  const Hash16 destination = identity::destination_hash("bench.replay", identity::identity_generate().hash());
  actor.state.local_destinations.insert(destination);
  auto& iface = actor.state.interfaces.at(interface_id);
  iface.announce_allowed_at = actor.clock->now_timestamp() + 1e9;
  wire::PacketHeader header;
  header.packet_type = wire::PacketType::ANNOUNCE;
  header.dest_hash = destination;
  ByteVec raw = wire::pack_packet_header(header);
  raw.resize(167, 0x33);
  for (size_t i = 0; i < transport::kMaxQueuedAnnounces; ++i) transport::replay_announce(actor.state, raw, std::nullopt);
  for (auto _ : bench) transport::replay_announce(actor.state, raw, std::nullopt);
  if (iface.announce_queue.size() != transport::kMaxQueuedAnnounces) bench.SkipWithError("queue not full");
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()));
}
BENCHMARK(BM_AnnounceReplayOntoFullQueue);

// Inbound frames through the actor's inbox, 64 at a time: the interfaces' sends and the
// actor's receives, without the handling.
void BM_InboxInboundFrames(benchmark::State& bench) {
  constexpr int kBatch = 64;
  auto [tx, rx] = base::channel<transport::TransportCommand>(transport::kInboxCapacity);
  const base::Bytes frame(ByteVec(100, 0x5A));
  for (auto _ : bench) {
    for (int i = 0; i < kBatch; ++i) {
      transport::InboundFrame inbound;
      inbound.raw = frame;
      inbound.interface_id = 1;
      if (!tx.try_send(transport::cmd::Inbound{std::move(inbound)})) bench.SkipWithError("inbox full");
    }
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(rx.try_recv());
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * kBatch);
}
BENCHMARK(BM_InboxInboundFrames);

// The console report, plus the items per second of each benchmark (by function name) for the
// closing ratio.
class RateRecorder : public benchmark::ConsoleReporter {
 public:
  RateRecorder() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the mean stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  base::log::set_level("", base::log::Level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto announce = reporter.rates.find("BM_InboundAnnounceValidation");
  const auto verify = reporter.rates.find("BM_Ed25519Verify");
  if (announce != reporter.rates.end() && verify != reporter.rates.end() && announce->second > 0) {
    std::printf("announce validation through the actor costs %.2f bare Ed25519 verifications\n",
                verify->second / announce->second);
  }
  return 0;
}
