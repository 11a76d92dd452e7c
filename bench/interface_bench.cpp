// HDLC framing and deframing throughput for 500-byte and 8 KiB packets, and 500-byte packets
// carried end to end between two transport actors over a TCP client/server pair on loopback:
// packets per second with 256 in flight, the latency of one packet at a time (p50, p99), and a
// paced 200,000 packets per second (loss, p50, p99). Each runs after a warm-up, with the
// runtime's worker count as the argument, and prints the CPU the node threads spent per packet
// and, beside it, the benchmark thread's own (handing packets to A, and its waits). The
// benchmark thread blocks while it waits for arrivals (it is woken once the count it waits for
// is reached) and sleeps between the paced sends, so that on two cores it leaves the workers
// their share. The floor, in the same run: a bare loopback TCP pair, one thread writing
// HDLC-framed 500-byte packets 32 frames to a write() as the interface's writer batches them,
// another reading and deframing them.
//
// The actors run on a real runtime with real timers; a data packet handed to actor A as
// Outbound (no path: broadcast on its one interface) crosses the TCP connection and is
// delivered by actor B to a registered destination, whose events a task on the runtime
// timestamps.
//
// AutoInterface: packets per second through its data path with 1, 10 and 100 peers in its
// table. The benchmark moves into a network namespace of its own (root only), where the peers
// are addresses on loopback; every peer copy comes back to the interface's own data socket,
// so a packet costs N sends, N receives and N-1 duplicates dropped by the filter.
//
// The add_tcp_connection command, call to answer, with the node stopped (decoding, checks,
// the guard, the configuration edit, the history row and the publish), beside a bare
// write_rns_config_text of the same text: the ratio is the command's cost over the file write
// it cannot avoid. Its background task runs outside the measured time.
//
// The update_tcp_server command on a running node, from the call to the moved listener
// accepting a connection (the answer, the statistics query that finds the old listener, its
// stop, the new listener's start and the two summaries published), beside a bare
// deregister_interface and spawn_runtime_tcp_server_interface of the same listener in the same
// run: the ratio is the pipeline's cost over the stop and start it cannot avoid.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "bench/bare_link.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/interfaces/tcp_connections.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/identity_file.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-interface/ip/auto/addressing.hpp"
#include "rns-interface/ip/auto/auto.hpp"
#include "rns-interface/ip/tcp.hpp"
#include "rns-interface/registration.hpp"
#include "rns-interface/serial/rnode/rnode.hpp"
#include "rns-runtime/runtime_interfaces.hpp"
#include "rns-transport/ingress.hpp"
#include "rns-transport/transport_client.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/rnode_sim.hpp"
#include "tests/harness/runtime_fixture.hpp"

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

// Numbers the packets of a run: the last 8 bytes of each packet carry its sequence number.
constexpr size_t kPacketSize = 500;
constexpr size_t kMaxSequence = 1 << 21;

// Per sequence number, when it was handed to A and when B's destination saw it.
struct Timeline {
  std::vector<std::atomic<int64_t>> sent_ns = std::vector<std::atomic<int64_t>>(kMaxSequence);
  std::vector<std::atomic<int64_t>> arrived_ns = std::vector<std::atomic<int64_t>>(kMaxSequence);
  std::atomic<uint64_t> arrived{0};
  // The count a waiter wakes at: the recorder takes the lock only once it is reached.
  std::atomic<uint64_t> wanted{UINT64_MAX};
  std::mutex mutex;
  std::condition_variable reached;

  // Blocks until `count` packets have arrived; false at `deadline`.
  bool wait_until(uint64_t count, Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    wanted.store(count);
    const bool done = reached.wait_until(lock, deadline, [&] { return arrived.load() >= count; });
    wanted.store(UINT64_MAX);
    return done;
  }
};

int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

// Timestamps every packet the destination receives.
asio::awaitable<void> record_arrivals(base::Receiver<transport::DestinationEvent> events,
                                      std::shared_ptr<Timeline> timeline) {
  while (auto event = co_await events.recv()) {
    auto* packet = std::get_if<transport::InboundPacket>(&*event);
    if (!packet || packet->raw.size() < sizeof(uint64_t)) continue;
    uint64_t sequence = 0;
    std::memcpy(&sequence, packet->raw.data() + packet->raw.size() - sizeof(sequence), sizeof(sequence));
    if (sequence < kMaxSequence) timeline->arrived_ns[sequence].store(now_ns(), std::memory_order_relaxed);
    if (timeline->arrived.fetch_add(1) + 1 < timeline->wanted.load()) continue;
    std::lock_guard lock(timeline->mutex);
    timeline->reached.notify_all();
  }
}

// CPU time of the whole process, in ns.
int64_t process_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// CPU time of the calling thread, in ns (the bench thread's own sending and polling).
int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// CPU of the node threads (everything but the bench thread) between two points, and the
// bench thread's own.
class CpuMeter {
 public:
  CpuMeter() : process_(process_cpu_ns()), thread_(thread_cpu_ns()) {}
  double us_per(uint64_t packets) const {
    const int64_t spent = (process_cpu_ns() - process_) - (thread_cpu_ns() - thread_);
    return packets ? static_cast<double>(spent) / 1000.0 / static_cast<double>(packets) : 0.0;
  }
  double bench_us_per(uint64_t packets) const {
    return packets ? static_cast<double>(thread_cpu_ns() - thread_) / 1000.0 / static_cast<double>(packets) : 0.0;
  }

 private:
  int64_t process_;
  int64_t thread_;
};

double percentile(std::vector<double>& values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
}

// Two actors, B listening, A connected to it.
class ActorPair {
 public:
  explicit ActorPair(size_t worker_threads) : runtime_(worker_threads) {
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
    tasks_.push_back(runtime_.spawn(record_arrivals(std::move(events_rx), timeline_), "arrivals"));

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

  // Hands A the next packet for B's destination; its sequence number.
  uint64_t send() {
    const uint64_t sequence = next_++;
    ByteVec raw = pattern_;
    std::memcpy(raw.data() + raw.size() - sizeof(sequence), &sequence, sizeof(sequence));
    transport::OutboundPacket packet{base::Bytes(std::move(raw)), destination_};
    timeline_->sent_ns[sequence].store(now_ns(), std::memory_order_relaxed);
    (void)a_->blocking_send(transport::cmd::Outbound{std::move(packet)});
    return sequence;
  }

  uint64_t sent() const { return next_; }
  uint64_t arrived() const { return timeline_->arrived.load(std::memory_order_acquire); }
  const Timeline& timeline() const { return *timeline_; }

  // Blocks until every packet sent has arrived; false after `limit`.
  bool wait_all(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return timeline_->wait_until(next_, Clock::now() + limit);
  }

  // Sends and waits for `count` packets with up to `window` in flight. With the window full
  // it blocks until half of it has arrived, so that it wakes once per half window.
  bool pump(uint64_t count, uint64_t window) {
    const uint64_t end = next_ + count;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (next_ < end) {
      if (next_ - arrived() < window) {
        send();
      } else if (!timeline_->wait_until(next_ - window / 2, deadline)) {
        return false;
      }
    }
    return wait_all();
  }

  // Send-to-arrival latencies of the packets in [first, end), in µs; lost ones are skipped.
  std::vector<double> latencies_us(uint64_t first, uint64_t end) const {
    std::vector<double> out;
    out.reserve(end - first);
    for (uint64_t s = first; s < end; ++s) {
      const int64_t arrived = timeline_->arrived_ns[s].load(std::memory_order_relaxed);
      if (arrived == 0) continue;
      out.push_back(static_cast<double>(arrived - timeline_->sent_ns[s].load(std::memory_order_relaxed)) / 1000.0);
    }
    return out;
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
    raw.resize(kPacketSize, 0x5A);
    return raw;
  }

  base::log::Capture capture_;
  std::shared_ptr<Timeline> timeline_ = std::make_shared<Timeline>();
  base::Runtime runtime_;
  std::optional<transport::TransportClient> a_;
  std::optional<transport::TransportClient> b_;
  std::vector<base::TaskHandle> tasks_;
  std::shared_ptr<std::vector<base::TaskHandle>> peer_tasks_ = std::make_shared<std::vector<base::TaskHandle>>();
  iface::SharedFlag client_online_;
  base::Hash16 destination_{};
  ByteVec pattern_;
  uint64_t next_ = 0;
};

constexpr uint64_t kWarmUp = 20'000;

// The floor of the actor pair: a bare loopback TCP pair carrying the same 500-byte packets,
// HDLC-framed 32 to a write() on this thread with up to 256 in flight, read in 64 KiB chunks
// and deframed on another.
class BareTcpPair {
 public:
  static constexpr size_t kFramesPerWrite = 32;

  BareTcpPair() {
    std::tie(writer_, reader_) = bench::tcp_pair();
    if (writer_ < 0) std::abort();
    thread_ = std::thread([this] { read(); });
    pattern_ = ByteVec(kPacketSize, 0x5A);
  }
  ~BareTcpPair() {
    ::shutdown(writer_, SHUT_WR);
    thread_.join();
    ::close(writer_);
    ::close(reader_);
  }

  // Writes `count` packets, a batch of frames to each write(), with up to `window` in flight
  // as the actor pair keeps them; blocks until all are read.
  bool pump(uint64_t count, uint64_t window) {
    ByteVec batch;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (uint64_t done = 0; done < count;) {
      if (sent_ + kFramesPerWrite > timeline_.arrived.load() + window &&
          !timeline_.wait_until(sent_ + kFramesPerWrite - window / 2, deadline))
        return false;
      batch.clear();
      for (size_t n = 0; n < kFramesPerWrite && done < count; ++n, ++done) {
        const uint64_t sequence = ++sent_;
        std::memcpy(pattern_.data() + pattern_.size() - sizeof(sequence), &sequence, sizeof(sequence));
        iface::hdlc_frame_into(pattern_, batch);
      }
      for (size_t off = 0; off < batch.size();) {
        const ssize_t n = ::send(writer_, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
      }
    }
    return timeline_.wait_until(sent_, Clock::now() + std::chrono::seconds(5));
  }

 private:
  void read() {
    iface::HdlcDecoder decoder;
    std::vector<ByteVec> frames;
    ByteVec chunk(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(reader_, chunk.data(), chunk.size(), 0);
      if (n <= 0) return;
      iface::hdlc_deframe_into(decoder, base::ByteSpan(chunk.data(), static_cast<size_t>(n)), frames);
      for (size_t i = 0; i < frames.size(); ++i) {
        if (timeline_.arrived.fetch_add(1) + 1 < timeline_.wanted.load()) continue;
        std::lock_guard lock(timeline_.mutex);
        timeline_.reached.notify_all();
      }
      frames.clear();
    }
  }

  int writer_ = -1;
  int reader_ = -1;
  uint64_t sent_ = 0;
  ByteVec pattern_;
  Timeline timeline_;
  std::thread thread_;
};

// Packets a second through the bare pair, with the CPU of both its threads per packet.
void BM_BareTcpFloor(benchmark::State& bench) {
  constexpr uint64_t kWindow = 256;
  constexpr uint64_t kPerIteration = 10'000;
  BareTcpPair pair;
  if (!pair.pump(kWarmUp, kWindow)) return bench.SkipWithError("packets lost in warm-up");
  const int64_t cpu_before = process_cpu_ns();
  uint64_t packets = 0;
  for (auto _ : bench) {
    if (!pair.pump(kPerIteration, kWindow)) {
      bench.SkipWithError("packets lost");
      break;
    }
    packets += kPerIteration;
  }
  bench.SetItemsProcessed(static_cast<int64_t>(packets));
  bench.counters["cpu_us_per_pkt"] =
      packets ? static_cast<double>(process_cpu_ns() - cpu_before) / 1000.0 / static_cast<double>(packets) : 0.0;
}
BENCHMARK(BM_BareTcpFloor)->Unit(benchmark::kMillisecond)->UseRealTime();


size_t worker_threads(const benchmark::State& bench) { return static_cast<size_t>(bench.range(0)); }

// Packets per second with up to 256 in flight (under the interface's 1024-entry queue).
void BM_TcpActorToActorThroughput(benchmark::State& bench) {
  constexpr uint64_t kWindow = 256;
  constexpr uint64_t kPerIteration = 10'000;
  ActorPair pair(worker_threads(bench));
  if (!pair.pump(kWarmUp, kWindow)) return bench.SkipWithError("packets lost in warm-up");
  const uint64_t first = pair.sent();
  const CpuMeter cpu;
  for (auto _ : bench) {
    if (!pair.pump(kPerIteration, kWindow)) {
      bench.SkipWithError("packets lost");
      break;
    }
  }
  const uint64_t packets = pair.sent() - first;
  bench.SetItemsProcessed(static_cast<int64_t>(packets));
  bench.counters["cpu_us_per_pkt"] = cpu.us_per(packets);
  bench.counters["bench_cpu_us_per_pkt"] = cpu.bench_us_per(packets);
}
BENCHMARK(BM_TcpActorToActorThroughput)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One packet at a time: the latency from A's inbox to B's destination.
void BM_TcpActorToActorLatency(benchmark::State& bench) {
  ActorPair pair(worker_threads(bench));
  if (!pair.pump(kWarmUp, 256)) return bench.SkipWithError("packets lost in warm-up");
  const uint64_t first = pair.sent();
  const CpuMeter cpu;
  for (auto _ : bench) {
    pair.send();
    if (!pair.wait_all()) {
      bench.SkipWithError("packet lost");
      break;
    }
  }
  std::vector<double> latencies = pair.latencies_us(first, pair.sent());
  bench.counters["p50_us"] = percentile(latencies, 0.50);
  bench.counters["p99_us"] = percentile(latencies, 0.99);
  bench.counters["cpu_us_per_pkt"] = cpu.us_per(pair.sent() - first);
  bench.counters["bench_cpu_us_per_pkt"] = cpu.bench_us_per(pair.sent() - first);
}
BENCHMARK(BM_TcpActorToActorLatency)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(5000)->UseRealTime();

// A steady 200,000 packets per second for one second: what is lost, and the latency of each
// packet from its scheduled send time.
void BM_TcpActorToActorPaced(benchmark::State& bench) {
  constexpr uint64_t kRate = 200'000;
  constexpr uint64_t kPackets = kRate;
  ActorPair pair(worker_threads(bench));
  if (!pair.pump(kWarmUp, 256)) return bench.SkipWithError("packets lost in warm-up");
  uint64_t lost = 0;
  std::vector<double> latencies;
  double cpu_per_packet = 0.0;
  double bench_cpu_per_packet = 0.0;
  for (auto _ : bench) {
    const uint64_t first = pair.sent();
    const CpuMeter cpu;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < kPackets; ++i) {
      const auto due = start + std::chrono::nanoseconds(i * 1'000'000'000 / kRate);
      // Sleeps while ahead; a wake-up that comes late sends what has fallen due at once.
      if (Clock::now() < due) std::this_thread::sleep_until(due);
      pair.send();
    }
    pair.wait_all();
    const uint64_t end = pair.sent();
    cpu_per_packet = cpu.us_per(end - first);
    bench_cpu_per_packet = cpu.bench_us_per(end - first);
    std::vector<double> run = pair.latencies_us(first, end);
    lost += (end - first) - run.size();
    latencies.insert(latencies.end(), run.begin(), run.end());
  }
  bench.counters["lost"] = static_cast<double>(lost);
  bench.counters["p50_us"] = percentile(latencies, 0.50);
  bench.counters["p99_us"] = percentile(latencies, 0.99);
  bench.counters["cpu_us_per_pkt"] = cpu_per_packet;
  bench.counters["bench_cpu_us_per_pkt"] = bench_cpu_per_packet;
}
BENCHMARK(BM_TcpActorToActorPaced)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A private network namespace for this thread and the threads it starts, with loopback up and
// fd00::1 .. fd00::100 on it; false when that is not allowed.
bool enter_auto_bench_namespace() {
  static const bool entered = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    std::string batch = "link set lo up\n";
    for (int i = 1; i <= 100; ++i) batch += "addr add fd00::" + std::to_string(i) + "/128 dev lo nodad\n";
    const std::string path = "/tmp/corvanta-auto-bench-" + std::to_string(::getpid());
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return false;
    std::fputs(batch.c_str(), file);
    std::fclose(file);
    const bool ok = std::system(("ip -batch " + path + " >/dev/null 2>&1").c_str()) == 0;
    std::remove(path.c_str());
    return ok;
  }();
  return entered;
}

void BM_AutoInterfaceDataPath(benchmark::State& bench) {
  if (!enter_auto_bench_namespace()) return bench.SkipWithError("needs root to make a network namespace");
  const int peers = static_cast<int>(bench.range(0));
  base::log::Capture quiet;  // keeps the interface's log off the terminal
  base::Runtime runtime(1);
  runtime.start();
  auto [inbox_tx, inbox_rx] = base::channel<transport::TransportCommand>(transport::kInboxCapacity);
  iface::AutoInterfaceConfig config = iface::auto_interface_default_config();
  config.devices = std::vector<std::string>{};
  config.data_port = static_cast<uint16_t>(40000 + peers);
  config.discovery_port = static_cast<uint16_t>(30000 + 2 * peers);
  auto handle = iface::start_auto_interface(runtime.executor(), config, inbox_tx, iface::new_flag(true), 1);
  if (!handle) return bench.SkipWithError(handle.error().message().c_str());

  // Each peer introduces itself with its unicast token.
  asio::io_context io;
  for (int i = 1; i <= peers; ++i) {
    const auto addr = asio::ip::make_address_v6("fd00::" + std::to_string(i));
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(addr, 0));
    const auto token = iface::auto_discovery_token(config.group_id, addr.to_bytes());
    socket.send_to(asio::buffer(token), asio::ip::udp::endpoint(addr, config.discovery_port + 1));
  }
  // A probe reaches every peer once all of them are in the table.
  ByteVec probe = random_payload(200);
  const uint64_t all_peers = probe.size() * static_cast<uint64_t>(peers);
  bool known = false;
  for (uint8_t attempt = 0; attempt < 100 && !known; ++attempt) {
    probe[0] = attempt;
    const uint64_t before = handle->tx_bytes->load();
    (void)handle->transmit.try_send(base::Bytes(probe));
    const auto deadline = Clock::now() + std::chrono::milliseconds(100);
    while (!known && Clock::now() < deadline) {
      known = handle->tx_bytes->load() - before == all_peers;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!known) return bench.SkipWithError("peers not all known");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (inbox_rx.try_recv()) {
  }

  constexpr uint64_t kBatch = 32;
  ByteVec packet = random_payload(kPacketSize);
  uint64_t sent = 0, lost = 0;
  for (auto _ : bench) {
    for (uint64_t i = 0; i < kBatch; ++i) {
      std::memcpy(packet.data(), &++sent, sizeof sent);  // distinct, so the filter passes each once
      if (!handle->transmit.try_send(base::Bytes(packet))) ++lost;
    }
    for (uint64_t i = 0; i < kBatch; ++i) {
      if (!inbox_rx.blocking_recv_for(std::chrono::milliseconds(500))) ++lost;
    }
  }
  bench.SetItemsProcessed(static_cast<int64_t>(sent));
  bench.counters["lost"] = static_cast<double>(lost);
  handle->driver_task.abort();
  (void)handle->driver_task.wait_for(std::chrono::seconds(2));
}
BENCHMARK(BM_AutoInterfaceDataPath)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// A stopped runtime on a real corvanta.db whose identity's configuration holds a few interfaces.
struct InterfaceCommandSetup {
  corvanta::harness::RuntimeFixture fx;
  corvanta::commands::CommandWrapper add;
  std::filesystem::path dir;

  InterfaceCommandSetup() {
    fx.activate_identity("0123456789abcdef0123456789abcdef", "00112233445566778899aabbccddeeff");
    for (auto& wrapper : corvanta::commands::interface_commands())
      if (wrapper.name == "add_tcp_connection") add = std::move(wrapper);
    dir = corvanta::runtime::rns_config_dir(fx.state());
    std::string text = corvanta::runtime::default_rns_config_text();
    for (int i = 0; i < 4; ++i)
      text += "  [[Peer " + std::to_string(i) + "]]\n    type = TCPClientInterface\n    target_host = 10.0.0." +
              std::to_string(i) + "\n    target_port = 4242\n    enabled = true\n";
    if (!corvanta::runtime::write_rns_config_text(dir, text)) std::abort();
  }
};

InterfaceCommandSetup& interface_setup() {
  static auto* s = new InterfaceCommandSetup;
  return *s;
}

void BM_AddTcpConnectionCommandStopped(benchmark::State& st) {
  auto& s = interface_setup();
  // The same name every time: the section is replaced, the file keeps its size.
  const std::string args =
      nlohmann::json{{"args", {{"host", "192.168.1.20"}, {"port", 4242}, {"name", "Bench"}}}}.dump();
  for (auto _ : st) {
    auto answer = std::make_shared<std::optional<corvanta::commands::Answer>>();
    corvanta::commands::Responder responder = [answer](corvanta::commands::Answer given) { *answer = std::move(given); };
    s.fx.run(s.add.run_task(corvanta::commands::CommandContext{s.fx.state_ptr()}, args, std::move(responder)));
    if (!answer->has_value() || !(*answer)->resolved) std::abort();
    st.PauseTiming();
    s.fx.run_ready();
    s.fx.emitter().clear();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_AddTcpConnectionCommandStopped)->Unit(benchmark::kMicrosecond);

void BM_BareConfigWrite(benchmark::State& st) {
  auto& s = interface_setup();
  const auto text = corvanta::runtime::read_rns_config_text(s.dir);
  if (!text) std::abort();
  for (auto _ : st) {
    if (!corvanta::runtime::write_rns_config_text(s.dir, *text)) std::abort();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareConfigWrite)->Unit(benchmark::kMicrosecond);

uint16_t free_loopback_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// A running node on a real corvanta.db whose configuration holds the listener "Bench".
struct RunningListenerSetup {
  corvanta::harness::RuntimeFixture fx;
  corvanta::commands::CommandWrapper update;
  std::array<uint16_t, 2> ports = {free_loopback_port(), free_loopback_port()};
  size_t next = 0;  // the port the next move goes to

  RunningListenerSetup() {
    const auto keys = identity::identity_generate();
    const std::string hash = base::to_hex(keys.hash());
    const auto app = fx.data_dir() / ".corvanta";
    std::filesystem::create_directories(app / "identities" / hash);
    if (!identity::save_identity_file(keys, app / "identities" / hash / "identity")) std::abort();
    fx.activate_identity(hash, base::to_hex(identity::destination_hash("lxmf.delivery", keys.hash())));
    const auto dir = corvanta::runtime::rns_config_dir(fx.state());
    const std::string text = "[reticulum]\nshare_instance = No\n\n[interfaces]\n  [[Bench]]\n"
                             "    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n    listen_port = " +
                             std::to_string(ports[0]) + "\n    enabled = true\n";
    if (!corvanta::runtime::write_rns_config_text(dir, text)) std::abort();
    fx.start_runtime();
    next = 1;
    for (auto& wrapper : corvanta::commands::interface_commands())
      if (wrapper.name == "update_tcp_server") update = std::move(wrapper);
  }

  rns::runtime::RuntimeInterfaceContext context() {
    auto& state = fx.state();
    std::shared_lock lock(state.rns.mutex);
    const auto& instance = *state.rns.value;
    return {.io = state.executor,
            .next_interface_id = instance.next_interface_id,
            .registry = instance.registry,
            .registration = {.inbox = instance.inbox, .tables = instance.interface_tables, .clock = state.clock},
            .timers = state.timers};
  }
};

RunningListenerSetup& listener_setup() {
  static auto* s = new RunningListenerSetup;
  return *s;
}

// Whether a plain connection to 127.0.0.1:port is accepted.
bool accepts(uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

size_t update_steps(corvanta::harness::RuntimeFixture& fx) {
  return fx.emitter().count("node_operation_status", [](const nlohmann::json& payload) {
    return payload["operation"] == "update_server" && payload["done"] == true;
  });
}

void BM_UpdateTcpServerUntilAccepting(benchmark::State& st) {
  auto& s = listener_setup();
  for (auto _ : st) {
    const uint16_t port = s.ports[s.next];
    s.next ^= 1;
    const std::string args =
        nlohmann::json{{"args", {{"old_name", "Bench"}, {"name", "Bench"}, {"listen_ip", "127.0.0.1"},
                                 {"listen_port", port}}}}
            .dump();
    const size_t before = update_steps(s.fx);
    auto answer = std::make_shared<std::optional<corvanta::commands::Answer>>();
    corvanta::commands::Responder responder = [answer](corvanta::commands::Answer given) { *answer = std::move(given); };
    s.fx.start(s.update.run_task(corvanta::commands::CommandContext{s.fx.state_ptr()}, args, std::move(responder)));
    if (!s.fx.run_until([&] { return update_steps(s.fx) > before; }, std::chrono::seconds(10))) std::abort();
    if (!accepts(port)) return st.SkipWithError("the moved listener does not accept");
    st.PauseTiming();
    s.fx.emitter().clear();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_UpdateTcpServerUntilAccepting)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareStopAndSpawnUntilAccepting(benchmark::State& st) {
  auto& s = listener_setup();
  const std::array<uint16_t, 2> ports = {free_loopback_port(), free_loopback_port()};
  std::optional<uint64_t> live;
  size_t next = 0;
  for (auto _ : st) {
    const uint16_t port = ports[next];
    next ^= 1;
    auto context = s.context();
    if (live) s.fx.run(rns::runtime::deregister_interface(context.registration, *live));
    auto spawned = s.fx.run(rns::runtime::spawn_runtime_tcp_server_interface(
        context, {.name = "Bare", .listen_ip = "127.0.0.1", .listen_port = port}));
    if (!spawned) return st.SkipWithError("spawn failed");
    live = *spawned;
    if (!accepts(port)) return st.SkipWithError("the listener does not accept");
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareStopAndSpawnUntilAccepting)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A running node with no interfaces beside a simulated radio.
struct RunningRadioSetup {
  corvanta::harness::RuntimeFixture fx;
  rns::harness::RNodeSimulator sim;
  size_t radio = sim.add_pty_radio();
  corvanta::commands::CommandWrapper add;
  corvanta::commands::CommandWrapper remove;

  RunningRadioSetup() {
    const auto keys = identity::identity_generate();
    const std::string hash = base::to_hex(keys.hash());
    const auto app = fx.data_dir() / ".corvanta";
    std::filesystem::create_directories(app / "identities" / hash);
    if (!identity::save_identity_file(keys, app / "identities" / hash / "identity")) std::abort();
    fx.activate_identity(hash, base::to_hex(identity::destination_hash("lxmf.delivery", keys.hash())));
    const auto dir = corvanta::runtime::rns_config_dir(fx.state());
    if (!corvanta::runtime::write_rns_config_text(dir, "[reticulum]\nshare_instance = No\n\n[interfaces]\n"))
      std::abort();
    fx.start_runtime();
    for (auto& wrapper : corvanta::commands::interface_commands()) {
      if (wrapper.name == "add_lora_interface") add = std::move(wrapper);
      if (wrapper.name == "remove_lora_interface") remove = std::move(wrapper);
    }
  }

  rns::runtime::RuntimeInterfaceContext context() {
    auto& state = fx.state();
    std::shared_lock lock(state.rns.mutex);
    const auto& instance = *state.rns.value;
    return {.io = state.executor,
            .next_interface_id = instance.next_interface_id,
            .registry = instance.registry,
            .registration = {.inbox = instance.inbox, .tables = instance.interface_tables, .clock = state.clock},
            .timers = state.timers};
  }

  size_t finished(const std::string& operation) {
    return fx.emitter().count("node_operation_status", [&](const nlohmann::json& payload) {
      return payload["operation"] == operation && payload["done"] == true;
    });
  }

  // Runs `wrapper` with `args` and its background task to the step that ends `operation`,
  // moving the node's time on whenever nothing is ready; that step's text.
  std::string until_done(corvanta::commands::CommandWrapper& wrapper, const std::string& args,
                         const std::string& operation) {
    const size_t before = finished(operation);
    auto answer = std::make_shared<std::optional<corvanta::commands::Answer>>();
    corvanta::commands::Responder responder = [answer](corvanta::commands::Answer given) { *answer = std::move(given); };
    fx.start(wrapper.run_task(corvanta::commands::CommandContext{fx.state_ptr()}, args, std::move(responder)));
    fx.drive_until([&] { return finished(operation) > before; }, std::chrono::seconds(10));
    std::string step;
    for (const auto& e : fx.emitter().named("node_operation_status"))
      if (e.payload["operation"] == operation && e.payload["done"] == true) step = e.payload["step"];
    return step;
  }
};

RunningRadioSetup& radio_setup() {
  static auto* s = new RunningRadioSetup;
  return *s;
}

void BM_AddLoraInterfaceUntilActive(benchmark::State& st) {
  auto& s = radio_setup();
  const std::string add = nlohmann::json{{"args",
                                          {{"name", "Radio"},
                                           {"port", s.sim.pty_path(s.radio)},
                                           {"region_key", "europe"},
                                           {"preset_key", "long_fast"}}}}
                              .dump();
  const std::string remove = nlohmann::json{{"name", "Radio"}}.dump();
  for (auto _ : st) {
    if (!s.until_done(s.add, add, "add_lora").starts_with("RNode interface active (#"))
      return st.SkipWithError("the radio did not come up");
    st.PauseTiming();
    if (s.until_done(s.remove, remove, "remove_lora") != "Connection removed.") std::abort();
    s.fx.emitter().clear();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_AddLoraInterfaceUntilActive)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareRNodeSpawn(benchmark::State& st) {
  auto& s = radio_setup();
  rns::runtime::RNodeSettings settings;
  settings.name = "Bare";
  settings.port = s.sim.pty_path(s.radio);
  settings.radio = {.frequency = 868000000, .bandwidth = 250000, .spreading_factor = 11, .coding_rate = 5,
                    .txpower = 22};
  for (auto _ : st) {
    auto spawned = s.fx.run(rns::runtime::spawn_runtime_rnode_interface(s.context(), settings));
    if (!spawned) return st.SkipWithError("spawn failed");
    st.PauseTiming();
    rns::iface::request_rnode_stop(*spawned);
    s.fx.run(rns::runtime::deregister_interface(s.context().registration, *spawned));
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareRNodeSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  base::log::set_level("", base::log::Level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
