#pragma once
// One transport actor's state driven directly with handle_message (no inbox, no timers, a
// manual clock), with the reading ends of its interfaces' queues; and on it the in-process
// forwarding handler that a node's figures are set against in the same run: T in A - T - B
// takes data from A addressed to it, for a destination one hop behind it, and puts it on B's
// queue.
//
//   bench::ForwardingFloor floor(500);
//   double us = floor.cpu_us_per_packet(200'000);  // this thread's CPU per forwarded packet

#include <time.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/state.hpp"
#include "rns-transport/ingress.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/traffic_source.hpp"

namespace bench {

// One actor's state on a manual clock, with the reading ends of its interfaces' queues.
struct Actor {
  explicit Actor(bool transport_enabled = false) {
    if (transport_enabled) {
      state.transport_enabled = true;
      state.configured_transport_identity = rns::identity::identity_generate().hash();
      rns::transport::refresh_transport_identity(state);
    }
  }

  uint64_t add_interface() {
    const uint64_t id = queues.size() + 1;
    auto [tx, rx] = base::channel<base::Bytes>(1024);
    rns::transport::InterfaceHandle handle(id, "bench" + std::to_string(id), std::move(tx));
    handle.bitrate = 10'000'000;
    handle.ingress = rns::transport::new_ingress_control(*clock);
    rns::transport::handle_message(state, rns::transport::cmd::RegisterInterface{std::move(handle), id});
    queues.push_back(std::move(rx));
    return id;
  }

  void receive(base::Bytes frame, uint64_t interface_id) {
    rns::transport::InboundFrame inbound;
    inbound.raw = std::move(frame);
    inbound.interface_id = interface_id;
    rns::transport::handle_message(state, rns::transport::cmd::Inbound{std::move(inbound)});
  }

  void drain_queues() {
    for (auto& queue : queues) {
      while (queue.try_recv()) {
      }
    }
  }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  rns::transport::TransportState state = rns::transport::new_transport_state(clock).first;
  std::vector<base::Receiver<base::Bytes>> queues;
};

// A fresh frame from `pattern` with `counter` in its last 8 bytes, so that every packet is new
// to the duplicate filter. Building it (one allocation) is part of what is measured, as an
// interface allocates each frame it receives.
inline base::Bytes numbered_frame(const base::ByteVec& pattern, uint64_t counter) {
  base::ByteVec raw = pattern;
  std::memcpy(raw.data() + raw.size() - sizeof(counter), &counter, sizeof(counter));
  return base::Bytes(std::move(raw));
}

// T in A - T - B, with the path to B's destination learnt from its announce.
class ForwardingFloor {
 public:
  // Reverse entries wait for proofs that never come; the maintenance pass would cull them.
  static constexpr uint64_t kPacketsBetweenCleanups = 1 << 16;

  // With `clear_reverse_table` false the reverse table fills to its limit and stays full, as
  // in a long flood: each packet then takes the place of an entry.
  explicit ForwardingFloor(size_t packet_size, bool clear_reverse_table = true)
      : t_(true), clear_reverse_table_(clear_reverse_table) {
    from_a_ = t_.add_interface();
    to_b_ = t_.add_interface();
    const rns::identity::Identity owner = rns::identity::identity_generate();
    rns::identity::Destination destination = rns::identity::Destination::create(owner, "bench.forward");
    auto announce =
        rns::identity::destination_announce(destination, owner, false, std::nullopt, t_.clock->now_timestamp());
    t_.receive(base::Bytes(*announce), to_b_);  // T learns the path from B's announce
    ready_ = rns::transport::lookup_live_path(t_.state, destination.hash) != nullptr;
    t_.drain_queues();
    pattern_ = corvanta::harness::transit_packet(*t_.state.transport_identity_hash, destination.hash, packet_size);
  }

  bool ready() const { return ready_; }

  // Forwards one fresh packet; false when it did not reach B's queue.
  bool forward_one() {
    t_.receive(numbered_frame(pattern_, ++counter_), from_a_);
    if (clear_reverse_table_ && counter_ % kPacketsBetweenCleanups == 0) t_.state.reverse_table.clear();
    return t_.queues[to_b_ - 1].try_recv().has_value();
  }

  // This thread's CPU time per packet over `packets` forwardings, in µs; 0 when one was lost.
  double cpu_us_per_packet(uint64_t packets) {
    const int64_t start = thread_cpu_ns();
    for (uint64_t i = 0; i < packets; ++i)
      if (!forward_one()) return 0;
    return static_cast<double>(thread_cpu_ns() - start) / 1000.0 / static_cast<double>(packets);
  }

  static int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }

  Actor& actor() { return t_; }

 private:
  Actor t_;
  bool clear_reverse_table_;
  uint64_t from_a_ = 0;
  uint64_t to_b_ = 0;
  bool ready_ = false;
  base::ByteVec pattern_;
  uint64_t counter_ = 0;
};

}  // namespace bench
