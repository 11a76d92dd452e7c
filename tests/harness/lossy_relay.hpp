#pragma once
// A slow, lossy link between a TCP client (a runtime) and a TCP server on loopback (a node):
// each direction is paced to a byte rate, whole HDLC frames are dropped with a seeded
// probability, and the link can stall for a while. It counts what it carried.
//
//   LossyRelay relay({.upstream_port = hub.port, .up_rate = 1200, .down_rate = 1200, .loss = 0.05});
//   // the runtime's TCP client interface connects to relay.port()
//   relay.stall(std::chrono::seconds(30));
//
// Pacing runs on real time inside the relay: a frame of n bytes leaves when the one before it
// has left plus n / rate seconds. Tests never sleep for a period; they wait for what the link
// carries (wait_until) or for what the runtimes report.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "base/bytes.hpp"

namespace rns::harness {

enum class RelayDirection : uint8_t { Up = 0, Down = 1 };

// Called for every frame the relay reads, from the thread of its direction: the frame's bytes
// (unframed), its size framed on the line, and whether it was carried on or dropped.
using RelayWatch = std::function<void(RelayDirection, base::ByteSpan frame, size_t framed_size, bool carried)>;

struct LossyRelayOptions {
  // The server on 127.0.0.1 that each accepted client is joined to.
  uint16_t upstream_port = 0;
  // Bytes per second from the client to the server (up) and back (down); 0 leaves it unpaced.
  double up_rate = 0;
  double down_rate = 0;
  // Probability that a frame is dropped, drawn per frame and direction from `seed`.
  double loss = 0;
  uint64_t seed = 1;
  // Sees each frame, when set.
  RelayWatch watch;
  // How long a frame takes on the line after it has been sent, both ways: a radio's latency. The
  // line still sends at its rate meanwhile.
  std::chrono::milliseconds latency{0};
};

struct RelayCounts {
  uint64_t bytes = 0;    // framed bytes written on
  uint64_t frames = 0;   // frames written on
  uint64_t dropped = 0;  // frames dropped (loss or a dropping stall)
};

class LossyRelay {
 public:
  explicit LossyRelay(LossyRelayOptions options);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // The loopback port clients connect to.
  uint16_t port() const { return port_; }
  RelayCounts counts(RelayDirection direction) const;

  // For `duration` from now nothing passes in either direction: frames wait (and then leave at
  // the paced rate), or are dropped when `drop` is set.
  void stall(std::chrono::milliseconds duration, bool drop = false);
  // Ends a stall at once.
  void resume();
  // Closes the joined connection, as a network that drops it would: both ends see it go, and the
  // client's next connection is joined afresh.
  void cut();
  // From now on frames are dropped with probability `loss`.
  void set_loss(double loss);
  // Waits until `done(up, down)` holds; false when `limit` of real time passes first.
  bool wait_until(const std::function<bool(const RelayCounts& up, const RelayCounts& down)>& done,
                  std::chrono::milliseconds limit) const;

 private:
  using Clock = std::chrono::steady_clock;

  void accept_loop();
  void pump(int from, int to, RelayDirection direction);
  // Writes what one direction carried, each frame `latency` after it left; false on stop or a
  // failed write.
  class DelayLine;
  // Carries a frame that has left the paced line on to `to`, counted and watched.
  bool carry(int to, RelayDirection direction, base::ByteSpan frame, const base::ByteVec& framed);
  // Waits until a frame of `size` bytes has gone through the paced line; false on stop.
  bool pace(RelayDirection direction, size_t size);
  bool stopping() const { return stop_.load(); }

  LossyRelayOptions options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  RelayCounts counts_[2];            // guarded by mutex_
  Clock::time_point line_free_[2]{};  // guarded by mutex_: when each direction's line is free again
  Clock::time_point stall_until_{};   // guarded by mutex_
  bool stall_drops_ = false;          // guarded by mutex_
  double loss_ = 0;                   // guarded by mutex_
  int joined_[2] = {-1, -1};          // guarded by mutex_: the client and server sockets joined now

  std::thread acceptor_;
};

}  // namespace rns::harness
