#pragma once
// A slow link on loopback between TCP clients (runtimes) and a TCP server (a hub): each chunk
// read from one side is held for a random 10-600 ms before it is written on, and the next one is
// read only then, so the delays come back to back and whatever arrived meanwhile travels as the
// next chunk. Nothing is dropped or reordered: every frame arrives whole, only late.
//
// With `slow_for` set the link is slow in spells: held for a random 10-30 s at a time, then
// clear (chunks pass at once) for a random `clear_for`, and so on; without it, slow throughout.
//
//   DelayRelay relay({.upstream_port = hub.port});
//   DelayRelay spells({.upstream_port = hub.port, .slow_for = {{10s, 30s}}, .clear_for = {10s, 30s}});
//   // the runtime's TCP client interface connects to relay.port()
//
// The delays run on real time inside the relay, as a slow radio or tunnel would hold the bytes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace corvanta::harness {

struct DelayRelayOptions {
  // The server on 127.0.0.1 that each accepted client is joined to.
  uint16_t upstream_port = 0;
  std::chrono::milliseconds min_delay{10};
  std::chrono::milliseconds max_delay{600};
  uint64_t seed = 1;
  // Random lengths of the slow spells and of the clear ones between them; none: always slow.
  std::optional<std::pair<std::chrono::seconds, std::chrono::seconds>> slow_for;
  std::pair<std::chrono::seconds, std::chrono::seconds> clear_for{10, 30};
};

class DelayRelay {
 public:
  explicit DelayRelay(DelayRelayOptions options);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // The loopback port clients connect to.
  uint16_t port() const { return port_; }
  // Chunks carried so far, both ways.
  uint64_t chunks() const { return chunks_.load(); }

 private:
  void accept_loop();
  void pump(int from, int to, uint64_t seed);
  // Waits `delay` unless the relay stops first; false on stop.
  bool hold(std::chrono::milliseconds delay);
  // Whether a chunk read now is held: always, or inside a slow spell.
  bool slow_now();

  DelayRelayOptions options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> chunks_{0};

  std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<int> fds_;               // guarded by mutex_: every joined socket, closed at the end
  std::vector<std::thread> pumps_;     // guarded by mutex_
  // Spells, guarded by mutex_: the end of the current one on the steady clock, and its kind.
  std::mt19937_64 spell_rng_;
  std::chrono::steady_clock::time_point spell_end_{};
  bool spell_slow_ = false;
  std::thread acceptor_;
};

}  // namespace corvanta::harness
