#pragma once
// Traffic through a node process over loopback TCP: a sink that the node's TCP client
// interface connects to, which announces one destination and counts the DATA packets that
// reach it, and a source connected to the node's TCP server that sends HDLC-framed DATA
// packets for that destination through the node at a given rate. Plain blocking sockets, one
// reader thread per connection; free of GoogleTest so that a benchmark can use it.
//
//   TrafficSink sink;                       // listening before the node starts
//   ... start the node: a TCP server on `port`, a TCP client to sink.port() ...
//   TrafficSource source;
//   source.connect(port, 30s); sink.accept(30s);
//   auto transport_id = learn_transport_id(source, sink, 30s);
//   FloodResult result = flood(source, sink, *transport_id, {.packets = 1000, .rate = 20000});

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/bytes.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::harness {

// One TCP connection carrying HDLC frames; every frame read is handed to `on_frame` on the
// connection's reader thread.
class FramedConnection {
 public:
  using FrameHandler = std::function<void(base::ByteSpan frame)>;

  FramedConnection() = default;
  ~FramedConnection();
  FramedConnection(const FramedConnection&) = delete;
  FramedConnection& operator=(const FramedConnection&) = delete;

  // Takes a connected socket and starts reading it.
  void start(int fd, FrameHandler on_frame);
  bool connected() const { return fd_ >= 0; }
  // Writes all of `bytes`; false once the connection is gone.
  bool write_all(base::ByteSpan bytes) const;
  // Frames `packet` and writes it.
  bool send_packet(base::ByteSpan packet) const;

 private:
  int fd_ = -1;
  std::thread reader_;
};

// The far end of the node: its TCP client interface connects here.
class TrafficSink {
 public:
  // Listens on a free loopback port at once.
  TrafficSink();
  ~TrafficSink();
  TrafficSink(const TrafficSink&) = delete;
  TrafficSink& operator=(const TrafficSink&) = delete;

  uint16_t port() const { return port_; }
  // Waits for the node's connection; false when none came within `limit`.
  bool accept(std::chrono::milliseconds limit);
  // Sends a fresh announce of the sink's destination to the node.
  bool announce();
  const base::Hash16& destination() const { return destination_.hash; }
  // DATA packets for the destination received so far.
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  // When the last of them arrived.
  std::chrono::steady_clock::time_point last_arrival() const;
  // Waits until `count` have arrived, or until nothing more arrived for `quiet`.
  uint64_t wait_for(uint64_t count, std::chrono::milliseconds quiet) const;

 private:
  void on_frame(base::ByteSpan frame);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  rns::identity::Identity identity_;
  rns::identity::Destination destination_;
  std::atomic<uint64_t> received_{0};
  std::atomic<int64_t> last_arrival_{0};  // steady-clock nanoseconds
  // The count a waiter wakes at: the reader takes the lock only once it is reached.
  mutable std::atomic<uint64_t> wanted_{UINT64_MAX};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  FramedConnection connection_;
};

// The near end of the node: connects to its TCP server and sends traffic through it.
class TrafficSource {
 public:
  TrafficSource() = default;

  // Connects to the node's server, retrying until `limit` (the node may still be starting).
  bool connect(uint16_t port, std::chrono::milliseconds limit);
  // The transport id of the node that retransmitted an announce of `destination` to us,
  // once one has arrived within `limit`.
  std::optional<base::Hash16> wait_for_announce(const base::Hash16& destination, std::chrono::milliseconds limit);
  // Sends DATA packets of `packet_size` bytes for `destination` through the node
  // `transport_id`, `rate` a second (0: as fast as the socket takes them), until `packets` are
  // written or `duration` (when not zero) has passed. Each packet is new to the node's
  // duplicate filter. Returns how many were written.
  uint64_t send(const base::Hash16& transport_id, const base::Hash16& destination, uint64_t packets, double rate,
                size_t packet_size, std::chrono::nanoseconds duration = {});

 private:
  void on_frame(base::ByteSpan frame);

  std::mutex mutex_;
  std::condition_variable heard_;
  std::optional<std::pair<base::Hash16, base::Hash16>> last_announce_;  // destination, transport id
  uint64_t next_counter_ = 0;
  FramedConnection connection_;
};

// A DATA packet of `size` bytes in all (at least the header and an 8-byte counter) for
// `destination`, addressed to the transport node `transport_id` (Header2), filled with 0x5A.
base::ByteVec transit_packet(const base::Hash16& transport_id, const base::Hash16& destination, size_t size);

// The node's transport id, learnt from the sink's announce as the node passes it on to the
// source; the sink announces again every second until then.
std::optional<base::Hash16> learn_transport_id(TrafficSource& source, TrafficSink& sink,
                                               std::chrono::milliseconds limit);

struct FloodOptions {
  uint64_t packets = 0;
  double rate = 0;  // packets a second; 0: as fast as the node takes them
  std::chrono::nanoseconds duration{};  // when not zero, the flood also ends after this long
  size_t packet_size = 500;
  // How long the count may stand still before what has not arrived is counted as lost.
  std::chrono::milliseconds quiet{2000};
};

struct FloodResult {
  uint64_t sent = 0;
  uint64_t received = 0;
  std::chrono::nanoseconds elapsed{};  // from the first packet sent to the last one counted
  uint64_t lost() const { return sent > received ? sent - received : 0; }
  double packets_per_second() const;
};

// One flood from the source through the node to the sink.
FloodResult flood(TrafficSource& source, TrafficSink& sink, const base::Hash16& transport_id,
                  const FloodOptions& options);

}  // namespace corvanta::harness
