// HDLC framing and deframing throughput for 500-byte and 8 KiB packets, and packets carried
// end to end between two transport actors over a TCP client/server pair on loopback: packets
// per second with many in flight, and the latency of one packet at a time (p50, p99).
//
// The actors run on a real runtime with real timers; a data packet handed to actor A as
// Outbound (no path: broadcast on its one interface) crosses the TCP connection and is
// delivered by actor B to a registered destination, whose events a task on the runtime
// timestamps.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-interface/registration.hpp"
#include "rns-interface/tcp.hpp"
#include "rns-transport/ingress.hpp"
#include "rns-transport/transport_client.hpp"
#include "rns-wire/packet.hpp"

namespace {

using base::ByteVec;
using namespace rns;
using Clock = std::chrono::steady_clock;

ByteVec random_payload(size_t size) {
  std::mt19937 rng(size);
  ByteVec payload(size);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  return payload;
}

void BM_HdlcFrame(benchmark::State& bench) {
  const ByteVec payload = random_payload(static_cast<size_t>(bench.range(0)));
  for (auto _ : bench) benchmark::DoNotOptimize(iface::hdlc_frame(payload));
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * payload.size()));
}
BENCHMARK(BM_HdlcFrame)->Arg(500)->Arg(8192);

// A stream of 64 framed packets, fed in 32768-byte reads as a TCP reader would.
void BM_HdlcDeframe(benchmark::State& bench) {
  constexpr size_t kPackets = 64;
  constexpr size_t kReadSize = 32768;
  const ByteVec payload = random_payload(static_cast<size_t>(bench.range(0)));
  ByteVec stream;
  for (size_t i = 0; i < kPackets; ++i) {
    ByteVec framed = iface::hdlc_frame(payload);
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  iface::HdlcDecoder decoder;
  for (auto _ : bench) {
    size_t frames = 0;
    for (size_t at = 0; at < stream.size(); at += kReadSize) {
      const size_t n = std::min(kReadSize, stream.size() - at);
      frames += iface::hdlc_deframe(decoder, base::ByteSpan(stream.data() + at, n)).size();
    }
    benchmark::DoNotOptimize(frames);
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * kPackets * payload.size()));
}
BENCHMARK(BM_HdlcDeframe)->Arg(500)->Arg(8192);

transport::InterfaceHandle registered_handle(iface::InterfaceHandle& handle, const base::Clock& clock) {
  return iface::registration_record(handle, transport::new_ingress_control(clock));
}

asio::awaitable<void> register_accepted(base::Receiver<iface::InterfaceHandle> registry,
                                        transport::TransportClient client,
                                        std::shared_ptr<std::vector<base::TaskHandle>> tasks) {
  while (auto handle = co_await registry.recv()) {
    tasks->push_back(std::move(handle->driver_task));
    transport::InterfaceHandle registered = registered_handle(*handle, base::system_clock());
    co_await client.register_interface(std::move(registered));
  }
}

// Timestamps every packet the destination receives.
asio::awaitable<void> record_arrivals(base::Receiver<transport::DestinationEvent> events,
                                      std::shared_ptr<std::atomic<uint64_t>> arrived,
                                      std::shared_ptr<std::atomic<int64_t>> last_arrival_ns) {
  while (auto event = co_await events.recv()) {
    if (!std::holds_alternative<transport::InboundPacket>(*event)) continue;
    last_arrival_ns->store(Clock::now().time_since_epoch().count());
    arrived->fetch_add(1);
  }
}

// Two actors, B listening, A connected to it.
class ActorPair {
 public:
  ActorPair() {
    base::log::set_level("rns_interface::tcp", base::log::Level::info);  // for the listening port
    runtime_.start();
    auto a = transport::start_transport(runtime_.executor(), {.task_name = "actor a"});
    auto b = transport::start_transport(runtime_.executor(), {.task_name = "actor b"});
    a_.emplace(std::move(a.client));
    b_.emplace(std::move(b.client));
    tasks_.push_back(std::move(a.task));
    tasks_.push_back(std::move(b.task));

    destination_ = identity::destination_hash("bench.iface", identity::identity_generate().hash());
    auto [events_tx, events_rx] = base::channel<transport::DestinationEvent>(4096);
    (void)b_->blocking_send(transport::cmd::RegisterDestination{"bench.iface", destination_, events_tx});
    tasks_.push_back(runtime_.spawn(record_arrivals(std::move(events_rx), arrived_, last_arrival_ns_), "arrivals"));

    auto ids = iface::new_interface_id_counter();
    auto [registry_tx, registry_rx] = base::channel<iface::InterfaceHandle>(iface::kHandleRegistryCapacity);
    tasks_.push_back(runtime_.spawn(register_accepted(std::move(registry_rx), *b_, peer_tasks_), "registry"));
    auto listener = iface::start_tcp_server(runtime_.executor(), iface::new_tcp_server_config("bench", "127.0.0.1", 0),
                                            ids, b_->inbox(), std::move(registry_tx), iface::next_interface_id(*ids));
    if (!listener) std::abort();
    tasks_.push_back(std::move(listener->driver_task));
    const uint16_t port = listening_port();
    base::log::set_level("rns_interface::tcp", base::log::Level::warn);
    auto client = iface::start_tcp_client(runtime_.executor(), iface::new_tcp_client_config("uplink", "127.0.0.1", port),
                                          a_->inbox(), 1);
    client_online_ = client.online;
    tasks_.push_back(std::move(client.driver_task));
    (void)a_->blocking_send(transport::cmd::RegisterInterface{registered_handle(client, base::system_clock()), 1});
    while (!client_online_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The peer registers on B before anything is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pattern_ = packet_pattern();
  }

  ~ActorPair() {
    (void)a_->blocking_send(transport::cmd::Shutdown{});
    (void)b_->blocking_send(transport::cmd::Shutdown{});
    for (auto& task : tasks_) task.abort();
    for (auto& task : *peer_tasks_) task.abort();
    runtime_.stop();
    runtime_.join_for(std::chrono::seconds(5));
  }

  // Hands A one fresh packet for B's destination.
  void send(uint64_t counter) {
    ByteVec raw = pattern_;
    std::memcpy(raw.data() + raw.size() - sizeof(counter), &counter, sizeof(counter));
    transport::OutboundPacket packet{base::Bytes(std::move(raw)), destination_};
    (void)a_->blocking_send(transport::cmd::Outbound{std::move(packet)});
  }

  uint64_t arrived() const { return arrived_->load(); }
  int64_t last_arrival_ns() const { return last_arrival_ns_->load(); }

  // Waits (spinning) until `count` packets have arrived; false after 5 s.
  bool wait_arrived(uint64_t count) const {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (arrived() < count) {
      if (Clock::now() > deadline) return false;
    }
    return true;
  }

 private:
  // The port the server logged; the listener binds an ephemeral one.
  uint16_t listening_port() {
    for (const auto& record : capture_.records()) {
      if (record.message != "TCP server listening") continue;
      auto colon = record.text.rfind(':');
      return static_cast<uint16_t>(std::stoi(record.text.substr(colon + 1)));
    }
    std::abort();
  }

  ByteVec packet_pattern() const {
    wire::PacketHeader header;
    header.dest_hash = destination_;
    ByteVec raw = wire::pack_packet_header(header);
    raw.resize(raw.size() + 64, 0x5A);
    return raw;
  }

  base::log::Capture capture_;
  base::Runtime runtime_;
  std::optional<transport::TransportClient> a_;
  std::optional<transport::TransportClient> b_;
  std::vector<base::TaskHandle> tasks_;
  std::shared_ptr<std::vector<base::TaskHandle>> peer_tasks_ = std::make_shared<std::vector<base::TaskHandle>>();
  std::shared_ptr<std::atomic<uint64_t>> arrived_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> last_arrival_ns_ = std::make_shared<std::atomic<int64_t>>(0);
  iface::SharedFlag client_online_;
  base::Hash16 destination_{};
  ByteVec pattern_;
};

// Packets per second with up to 256 in flight (under the interface's 1024-entry queue).
void BM_TcpActorToActorThroughput(benchmark::State& bench) {
  constexpr uint64_t kWindow = 256;
  ActorPair pair;
  uint64_t sent = 0;
  for (auto _ : bench) {
    for (uint64_t i = 0; i < kWindow; ++i) pair.send(++sent);
    if (!pair.wait_arrived(sent)) {
      bench.SkipWithError("packets lost");
      break;
    }
  }
  bench.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_TcpActorToActorThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// One packet at a time: the latency from A's inbox to B's destination.
void BM_TcpActorToActorLatency(benchmark::State& bench) {
  ActorPair pair;
  std::vector<double> latencies_us;
  uint64_t sent = 0;
  for (auto _ : bench) {
    const auto start = Clock::now();
    pair.send(++sent);
    if (!pair.wait_arrived(sent)) {
      bench.SkipWithError("packet lost");
      break;
    }
    const auto arrival = Clock::time_point(Clock::duration(pair.last_arrival_ns()));
    latencies_us.push_back(std::chrono::duration<double, std::micro>(arrival - start).count());
  }
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) { return latencies_us[static_cast<size_t>(q * (latencies_us.size() - 1))]; };
  bench.counters["p50_us"] = at(0.50);
  bench.counters["p99_us"] = at(0.99);
}
BENCHMARK(BM_TcpActorToActorLatency)->Iterations(5000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  base::log::set_level("", base::log::Level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
