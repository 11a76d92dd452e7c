// The Bluetooth mesh's packet paths against the bare copies they cannot avoid, in one run:
//
// Fragmenting a packet into 244-byte frames and joining them again (100, 500 and 15,000
// bytes), beside copying the same bytes into as many frame buffers. The first must stay
// within 3x of the second.
//
// One packet (200 bytes, one frame) through the fan-out task to seven writer queues and two
// notify queues (a notifier that queues each frame as the peripheral does), beside nine bare
// copies of the packet into bounded channels. Both drain their queues each round. The first
// must stay within 3x of the second.
//
// A central scan cycle (with a zero scan window) on the fake BlueZ with 50 devices in range,
// half of them mesh nodes, beside the bare scan start, stop, listing and property reads the
// cycle performs through the same client. The first must stay within 1.2x of the second.
//
// Two mesh nodes in one process, each on a bus of its own joined by the fake air, linked both
// ways: bursts of 387-byte packets each way through the mesh (fan-out, echo rule, fragmenting,
// writers and notifications), beside the same packets, cut into frames beforehand, written and
// notified directly on the same links. Both end when every packet reached the other node's
// transport inbox on both paths, through the same receiving side. The mesh runs on real time
// except for its 8 ms pauses between fragments, which pass at once. The first must stay within
// 1.5x of the second.
//
// The machine is shared: each pair runs in one benchmark, alternating batches of the two, and
// reports their times per operation and the ratio as counters, so a change of load between
// two benchmarks cannot skew the ratio.

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/sync/channel.hpp"
#include "base/temp_dir_testing.hpp"
#include "base/timers.hpp"
#include "rns-interface/ble/bluez/bluez_client.hpp"
#include "rns-interface/ble/bluez/fake_bluez_testing.hpp"
#include "rns-interface/ble/peer/fragment.hpp"
#include "rns-interface/ble/peer/interface.hpp"
#include "rns-interface/ble/peer/outbound.hpp"
#include "rns-interface/ble/peer/peripheral.hpp"
#include "rns-interface/ble/peer/scan.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "tests/harness/build_paths.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using rns::iface::InterfaceHandle;
using rns::iface::TransportInbox;
using rns::iface::ble::BleCharacteristic;
using rns::iface::ble::BlePeripheralPtr;
using rns::iface::ble::BleWriterRegistry;
namespace transport = rns::transport;

constexpr size_t kMeshBenchWriters = 7;
constexpr size_t kMeshBenchPacket = 200;

base::ByteVec mesh_bench_packet(size_t size) {
  base::ByteVec packet(size);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7 + 0x10);
  packet[0] = 0x10;
  return packet;
}

constexpr int kMeshBenchBatch = 200;

// Runs `ours` and `bare` in alternating batches of `batch`, timing each batch; reports ns per
// operation of each and their ratio.
template <typename Ours, typename Bare>
void mesh_bench_pair(benchmark::State& state, Ours ours, Bare bare, int batch = kMeshBenchBatch) {
  using clock = std::chrono::steady_clock;
  clock::duration ours_time{}, bare_time{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int i = 0; i < batch; ++i) ours();
    const auto t1 = clock::now();
    for (int i = 0; i < batch; ++i) bare();
    const auto t2 = clock::now();
    ours_time += t1 - t0;
    bare_time += t2 - t1;
  }
  const double operations = static_cast<double>(state.iterations()) * batch;
  const double ours_ns = std::chrono::duration<double, std::nano>(ours_time).count() / operations;
  const double bare_ns = std::chrono::duration<double, std::nano>(bare_time).count() / operations;
  state.counters["ours_ns"] = ours_ns;
  state.counters["bare_ns"] = bare_ns;
  state.counters["ratio"] = ours_ns / bare_ns;
}

void BM_BleFragmentAndReassemble(benchmark::State& state) {
  const base::ByteVec packet = mesh_bench_packet(static_cast<size_t>(state.range(0)));
  rns::iface::ble::BlePartialTable partials;
  const base::MonoInstant now{};
  const size_t frame_count = rns::iface::ble::fragment_ble_packet(packet, rns::iface::ble::kBleNotifyFrame).size();
  const size_t chunk = (packet.size() + frame_count - 1) / frame_count;
  bool whole = true;
  mesh_bench_pair(
      state,
      [&] {
        auto frames = rns::iface::ble::fragment_ble_packet(packet, rns::iface::ble::kBleNotifyFrame);
        std::optional<base::Bytes> joined;
        for (auto& frame : frames)
          joined = rns::iface::ble::reassemble_ble_frame(partials, base::Bytes(std::move(frame)), now);
        whole = whole && joined && joined->size() == packet.size();
        benchmark::DoNotOptimize(joined);
      },
      [&] {
        std::vector<base::ByteVec> frames(frame_count);
        for (size_t i = 0; i < frame_count; ++i) {
          const size_t from = std::min(i * chunk, packet.size());
          const size_t to = std::min(from + chunk, packet.size());
          frames[i].resize(to - from);
          if (to > from) std::memcpy(frames[i].data(), packet.data() + from, to - from);
        }
        benchmark::DoNotOptimize(frames);
      });
  if (!whole) state.SkipWithError("not joined");
}
BENCHMARK(BM_BleFragmentAndReassemble)->Arg(100)->Arg(500)->Arg(15000);

// Queues each frame on a bounded channel per TX characteristic, as the peripheral's notify
// path does, without waiting.
class QueueingNotifier final : public rns::iface::ble::BleTxNotifier {
 public:
  QueueingNotifier() {
    for (int i = 0; i < 2; ++i) {
      auto [tx, rx] = base::channel<base::Bytes>(64);
      senders.push_back(std::move(tx));
      receivers.push_back(std::move(rx));
    }
  }
  void notify_tx_subscriber(std::string_view uuid, base::Bytes frame) override {
    auto& to = uuid == rns::iface::ble::kBleFanOutTxA ? senders[0] : senders[1];
    (void)to.try_send(std::move(frame));
  }
  std::vector<base::Sender<base::Bytes>> senders;
  std::vector<base::Receiver<base::Bytes>> receivers;
};

void BM_BleFanOut(benchmark::State& state) {
  asio::io_context io;
  base::ManualTimers timers;
  auto writers = std::make_shared<BleWriterRegistry>();
  std::vector<base::Receiver<base::Bytes>> queues;
  for (size_t i = 0; i < kMeshBenchWriters; ++i) {
    auto [tx, rx] = base::channel<base::Bytes>(rns::iface::ble::kBleWriterQueueCapacity);
    writers->insert("central:" + std::to_string(i), std::move(tx));
    queues.push_back(std::move(rx));
  }
  auto notifier = std::make_shared<QueueingNotifier>();
  auto [transmit_tx, transmit_rx] = base::channel<base::Bytes>(256);
  rns::iface::ble::BleFanOutContext context;
  context.current = [] { return true; };
  context.writers = writers;
  context.notifier = notifier;
  context.tx_bytes = std::make_shared<std::atomic<uint64_t>>(0);
  context.timers = &timers;
  asio::co_spawn(io, rns::iface::ble::run_ble_fan_out(std::move(context), std::move(transmit_rx)), asio::detached);
  io.poll();

  std::vector<base::Sender<base::Bytes>> senders;
  std::vector<base::Receiver<base::Bytes>> receivers;
  for (size_t i = 0; i < kMeshBenchWriters + 2; ++i) {
    auto [tx, rx] = base::channel<base::Bytes>(64);
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  const base::Bytes packet(mesh_bench_packet(kMeshBenchPacket));
  size_t fanned = 0, copied = 0;
  mesh_bench_pair(
      state,
      [&] {
        (void)transmit_tx.try_send(packet);
        io.poll();
        for (auto& queue : queues) fanned += queue.try_recv() ? 1 : 0;
        for (auto& queue : notifier->receivers) fanned += queue.try_recv() ? 1 : 0;
      },
      [&] {
        for (auto& sender : senders) (void)sender.try_send(packet);
        for (auto& receiver : receivers) copied += receiver.try_recv() ? 1 : 0;
      });
  if (fanned != copied) state.SkipWithError("lost copies");
}
BENCHMARK(BM_BleFanOut);

constexpr int kMeshBenchDevices = 50;
constexpr int kMeshBenchScanBatch = 5;

// Every other device advertises the mesh service; the rest are other devices.
std::string mesh_bench_devices() {
  std::string list = "[";
  for (int i = 0; i < kMeshBenchDevices; ++i) {
    char address[18];
    std::snprintf(address, sizeof address, "C0:00:00:00:00:%02X", i);
    const char* uuid =
        i % 2 == 0 ? "a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5d" : "0000180f-0000-1000-8000-00805f9b34fb";
    list += std::string(i == 0 ? "" : ",") + R"({"address": ")" + address + R"(", "uuids": [")" + uuid + R"("]})";
  }
  return list + "]";
}

// What a scan cycle asks of the adapter, without its bookkeeping: true when every call answered.
asio::awaitable<bool> mesh_bench_bare_scan(rns::iface::ble::BleAdapter& adapter) {
  if (!co_await adapter.start_scan()) co_return false;
  if (!co_await adapter.stop_scan()) co_return false;
  auto listed = co_await adapter.peripherals();
  if (!listed) co_return false;
  for (const auto& peripheral : *listed)
    if (!co_await peripheral->properties()) co_return false;
  co_return true;
}

void BM_BleCentralScanCycle(benchmark::State& state) {
  namespace ble = rns::iface::ble;
  base::log::set_level("", base::log::Level::warn);
  base::TempDir dir{"mesh_scan_bench"};
  ble::testing::FakeBluez fake(FAKE_BLUEZ_PATH, mesh_bench_devices(), dir.path());
  if (!fake.ready()) {
    state.SkipWithError("no fake BlueZ");
    return;
  }
  asio::io_context io;
  auto factory = ble::bluez::system_bus_client_factory(fake.address());
  auto manager = base::async_test::run_to_end(io, factory.open_manager());
  std::optional<ble::ClientResult<std::vector<ble::BleAdapterPtr>>> adapters;
  if (manager) adapters = base::async_test::run_to_end(io, (*manager)->adapters());
  if (!adapters || !*adapters || (*adapters)->empty()) {
    state.SkipWithError("no adapter");
    return;
  }
  ble::BleAdapter& adapter = *(*adapters)->front();
  ble::peer::BleServiceFamilyCache cache(base::steady_timers());
  size_t seen = 0;
  bool answered = true;
  mesh_bench_pair(
      state,
      [&] {
        auto scanned = base::async_test::run_to_end(
            io, ble::peer::scan_ble_mesh_cycle(adapter, 0, cache, base::steady_timers()));
        seen = scanned ? scanned->size() : 0;
      },
      [&] { answered = answered && base::async_test::run_to_end(io, mesh_bench_bare_scan(adapter)); },
      kMeshBenchScanBatch);
  if (seen != kMeshBenchDevices / 2 || !answered) state.SkipWithError("scan incomplete");
}
BENCHMARK(BM_BleCentralScanCycle)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Real time, except that the pauses between fragments pass at once: they are the radio's
// spacing, not work, and the bare path has none.
class UnpacedTimers final : public base::TimerSource {
 public:
  base::MonoInstant now() const override { return base::steady_timers().now(); }
  asio::awaitable<void> sleep_until(base::MonoInstant deadline) override {
    if (deadline - now() > rns::iface::ble::kBleFragmentGap) {
      co_await base::steady_timers().sleep_until(deadline);
      co_return;
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
};

constexpr size_t kMeshBenchExchangePacket = 387;
constexpr int kMeshBenchBurst = 10;
constexpr int kMeshBenchBursts = 10;  // 100 packets each way per timed batch
constexpr auto kMeshBenchWait = std::chrono::seconds(30);

asio::awaitable<std::optional<InterfaceHandle>> mesh_bench_start(asio::any_io_executor io,
                                                                 rns::iface::ble::peer::MeshContext* mesh,
                                                                 rns::iface::ble::peer::BlePeerStartRequest request,
                                                                 TransportInbox inbox, uint64_t id) {
  auto starting = rns::iface::ble::peer::start_ble_peer_mesh_interface(std::move(io), *mesh, std::move(request),
                                                                       std::move(inbox), id);
  co_return co_await std::move(starting);
}

// One node of the exchange: its mesh, its transport inbox and the packets that reached it.
struct MeshBenchNode {
  std::optional<rns::iface::ble::peer::MeshContext> mesh;
  std::pair<base::Sender<transport::TransportCommand>, base::Receiver<transport::TransportCommand>> inbox =
      base::channel<transport::TransportCommand>(4096);
  std::pair<base::Sender<rns::iface::ble::peer::BlePeerEvent>, base::Receiver<rns::iface::ble::peer::BlePeerEvent>>
      events = base::channel<rns::iface::ble::peer::BlePeerEvent>(rns::iface::ble::peer::kBlePeerEventCapacity);
  std::optional<InterfaceHandle> handle;
  bool linked = false;
  size_t received = 0;  // whole packets handed to the transport
  // The bare path's ends: the client link to the other node and its RX characteristic.
  BlePeripheralPtr peer;
  BleCharacteristic rx;

  void collect() {
    while (auto e = events.second.try_recv())
      if (std::holds_alternative<rns::iface::ble::peer::peer_event::Connected>(*e)) linked = true;
    while (auto command = inbox.second.try_recv())
      if (std::holds_alternative<transport::cmd::Inbound>(*command)) ++received;
  }
};

// The frames of one packet as the mesh sends them: written at the central's frame size and
// notified at the peripheral's.
struct MeshBenchFrames {
  std::vector<base::ByteVec> written;
  std::vector<base::ByteVec> notified;
};

asio::awaitable<bool> mesh_bench_bare_send(MeshBenchNode& node, const std::vector<MeshBenchFrames>& packets) {
  for (const auto& packet : packets)
    for (const auto& frame : packet.notified)
      (void)node.mesh->notifiers().offer(rns::iface::ble::peer::kMeshTxA, frame);
  for (const auto& packet : packets)
    for (const auto& frame : packet.written)
      if (!co_await node.peer->write_command(node.rx, frame)) co_return false;
  co_return true;
}

void BM_BleMeshExchange(benchmark::State& state) {
  namespace ble = rns::iface::ble;
  namespace peer = rns::iface::ble::peer;
  base::log::set_level("", base::log::Level::warn);
  base::TempDir dir{"mesh_exchange_bench"};
  ble::testing::FakeAir air(FAKE_BLUEZ_PATH, dir.path());
  if (!air.ready()) {
    state.SkipWithError("no fake air");
    return;
  }
  asio::io_context io;
  UnpacedTimers timers;
  std::array<MeshBenchNode, 2> nodes;
  for (int i = 0; i < 2; ++i) {
    nodes[i].mesh.emplace(ble::bluez::system_bus_gatt_server_factory(air.address(i)), timers,
                          ble::bluez::system_bus_client_factory(air.address(i)).open_manager);
    peer::BlePeerStartRequest request{.name = "Bluetooth Peer", .seed_addresses = {}, .events = nodes[i].events.first};
    nodes[i].handle = base::async_test::run_to_end(
        io, mesh_bench_start(io.get_executor(), &*nodes[i].mesh, std::move(request), nodes[i].inbox.first, 10 + i),
        kMeshBenchWait);
  }
  auto stop = [&] {
    for (auto& node : nodes)
      if (node.mesh && node.mesh->running())
        base::async_test::run_to_end(io, peer::stop_ble_peer_interface(*node.mesh));
    base::async_test::run_ready(io);
  };
  auto collect = [&] {
    for (auto& node : nodes) node.collect();
  };
  // Linked both ways, each subscribed to the other's notifications.
  const bool ready = base::async_test::run_until(
      io,
      [&] {
        collect();
        return std::ranges::all_of(nodes, [](auto& n) { return n.linked && n.mesh->notifiers().subscribers() > 0; });
      },
      kMeshBenchWait);
  for (int i = 0; ready && i < 2; ++i) {
    nodes[i].peer = nodes[i].mesh->connected_peripheral(ble::testing::FakeAir::kAdapterAddress[1 - i]);
    if (!nodes[i].peer) continue;
    const auto characteristics = nodes[i].peer->characteristics();
    auto rx = std::ranges::find(characteristics, peer::kMeshRxA, &BleCharacteristic::uuid);
    if (rx != characteristics.end()) nodes[i].rx = *rx;
  }
  if (!ready || !nodes[0].peer || !nodes[1].peer) {
    stop();
    state.SkipWithError("the nodes did not link");
    return;
  }

  // Bursts of distinct packets, taken in turn; the bare path's cut into frames beforehand.
  constexpr size_t kBursts = 16;
  std::vector<std::array<std::vector<base::ByteVec>, 2>> bursts(kBursts);
  std::vector<std::array<std::vector<MeshBenchFrames>, 2>> cut(kBursts);
  uint32_t sequence = 0;
  for (size_t b = 0; b < kBursts; ++b)
    for (int i = 0; i < 2; ++i)
      for (int n = 0; n < kMeshBenchBurst; ++n) {
        base::ByteVec packet = mesh_bench_packet(kMeshBenchExchangePacket);
        ++sequence;
        std::memcpy(packet.data() + 1, &sequence, sizeof sequence);
        cut[b][i].push_back({ble::fragment_ble_packet(packet, ble::kBleWriteFrame),
                             ble::fragment_ble_packet(packet, ble::kBleNotifyFrame)});
        bursts[b][i].push_back(std::move(packet));
      }
  size_t next_ours = 0, next_bare = 0;
  // Every packet of the burst reached the other node twice: written to its peripheral and
  // notified to its central.
  auto delivered = [&](const std::array<size_t, 2>& before) {
    return base::async_test::run_until(
        io,
        [&] {
          collect();
          return nodes[0].received >= before[0] + 2 * kMeshBenchBurst &&
                 nodes[1].received >= before[1] + 2 * kMeshBenchBurst;
        },
        kMeshBenchWait);
  };
  bool whole = true;
  mesh_bench_pair(
      state,
      [&] {
        const auto& packets = bursts[next_ours++ % kBursts];
        const std::array<size_t, 2> before{nodes[0].received, nodes[1].received};
        for (int i = 0; i < 2; ++i)
          for (const auto& packet : packets[i])
            whole = nodes[i].handle->transmit.try_send(base::Bytes(packet)) && whole;
        whole = delivered(before) && whole;
      },
      [&] {
        const auto& frames = cut[next_bare++ % kBursts];
        const std::array<size_t, 2> before{nodes[0].received, nodes[1].received};
        std::array<std::optional<base::async_test::Pending<bool>>, 2> sending;
        for (int i = 0; i < 2; ++i)
          sending[i] = base::async_test::start(io, mesh_bench_bare_send(nodes[i], frames[i]));
        whole = delivered(before) && whole;
        whole = base::async_test::run_until(io, [&] { return sending[0]->ready() && sending[1]->ready(); }) && whole;
        whole = whole && sending[0]->get() && sending[1]->get();
      },
      kMeshBenchBursts);
  stop();
  if (!whole) state.SkipWithError("packets lost");
}
BENCHMARK(BM_BleMeshExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
