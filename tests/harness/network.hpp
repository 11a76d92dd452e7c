#pragma once
// An in-process network for scenario tests: transport actors joined by in-memory
// interfaces, all driven on the test's own thread.
//
//   harness::TestNetwork net;
//   auto& a = net.add_node("a");
//   auto& t = net.add_node("t", {.transport_enabled = true});
//   auto& b = net.add_node("b");
//   net.connect(a, t);
//   net.connect(t, b);
//   auto& dest = b.add_destination("app.echo");
//   b.announce(dest);
//   net.advance(std::chrono::seconds(2));   // ticks run, rebroadcasts go out
//
// One io_context runs every actor; settle() runs it until nothing is ready and no frame is
// in flight, so a scenario is deterministic apart from the random draws inside the actors.
// Time moves only through advance(), which steps a manual clock and manual timers shared
// by every node.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/task.hpp"
#include "base/timers.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-protocol/lossy_pipe_testing.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/events.hpp"
#include "rns-transport/interface_handle.hpp"
#include "rns-transport/transport_client.hpp"

namespace rns::harness {

using base::ByteVec;
using base::Hash16;
using base::Hash32;

inline constexpr double kNetworkStart = 1'700'000'000.0;
inline constexpr base::MonoDuration kAdvanceStep = std::chrono::milliseconds(250);

struct NodeOptions {
  bool transport_enabled = false;
  // Transport identity hash; a fresh one is generated when transport is enabled and none given.
  std::optional<Hash16> transport_identity;
  uint8_t local_hops_delta = 0;
  // Routing files and the announce cache go here. The node's file jobs are posted to the
  // network's context, so settle() runs them like a blocking pool would, deterministically.
  std::optional<std::filesystem::path> storage_dir;
};

// Settings of the interface that a connection registers on one node.
struct InterfaceOptions {
  transport::InterfaceMode mode = transport::InterfaceMode::Full;
  transport::InterfaceRole role = transport::InterfaceRole::Normal;
  bool outbound = true;
  std::optional<transport::IfacKey> ifac_key;
  size_t ifac_size = transport::kDefaultIfacSize;
  // Fast enough that the announce cap never delays a queued announce by more than a tick.
  uint64_t bitrate = 10'000'000;
  double announce_cap = 0.02;
  std::optional<double> announce_rate_target;
  std::optional<uint32_t> announce_rate_grace;
  std::optional<double> announce_rate_penalty;
  bool ingress_control = true;
  size_t tx_queue_capacity = 1024;
  // Last say over the handle before it is registered (ingress settings, online flag...).
  std::function<void(transport::InterfaceHandle&)> configure;
};

// Everything queued on `rx` now, without waiting.
template <typename T>
std::vector<T> take_queued(base::Receiver<T>& rx) {
  std::vector<T> out;
  while (auto value = rx.try_recv()) out.push_back(std::move(*value));
  return out;
}

// A destination registered on a node, and the events its channel received.
class Endpoint {
 public:
  Endpoint(Hash16 hash, base::Receiver<transport::DestinationEvent> events);

  const Hash16& hash() const { return hash_; }

  // Every event received since the last take.
  std::vector<transport::DestinationEvent> take_all();
  // The events of kind E received since the last take of E; other kinds stay queued.
  template <typename E>
  std::vector<E> take() {
    drain();
    std::vector<E> out;
    std::deque<transport::DestinationEvent> rest;
    for (auto& event : pending_) {
      if (auto* e = std::get_if<E>(&event)) {
        out.push_back(std::move(*e));
      } else {
        rest.push_back(std::move(event));
      }
    }
    pending_ = std::move(rest);
    return out;
  }

  // Present for destinations with an identity (add_destination), absent for PLAIN ones and links.
  std::optional<identity::Identity> identity;
  std::optional<identity::Destination> destination;

 private:
  void drain();

  Hash16 hash_;
  base::Receiver<transport::DestinationEvent> events_;
  std::deque<transport::DestinationEvent> pending_;
};

// One transport actor of the network, reached through its client.
class Node {
 public:
  Node(std::string name, transport::TransportClient client, std::optional<Hash16> transport_id,
       std::shared_ptr<const base::Clock> clock);

  const std::string& name() const { return name_; }
  const std::optional<Hash16>& transport_id() const { return transport_id_; }
  // False once the actor has stopped.
  bool running() const { return !actor_.is_finished(); }

  // Queues a command without waiting; a full or closed inbox fails the test.
  void send(transport::TransportCommand command);
  // A sender of the actor's inbox, for components a test runs beside the actor.
  base::Sender<transport::TransportCommand> inbox() const { return client_.inbox(); }
  // The actor's front door, for scenarios that drive it the way the layers above will.
  const transport::TransportClient& client() const { return client_; }

  // A SINGLE destination of a new identity, registered with an event channel.
  Endpoint& add_destination(std::string name = "harness.endpoint", size_t capacity = 256);
  // A PLAIN destination (no identity) registered with an event channel.
  Endpoint& add_plain_destination(std::string name, size_t capacity = 256);
  // An event channel for a link id (RegisterDestination under the link id); the link itself
  // is registered with cmd::RegisterLink.
  Endpoint& add_link_endpoint(const Hash16& link_id, size_t capacity = 256);

  // Builds an announce of `endpoint` at the network's time and hands it to the actor as
  // Outbound; returns the packet.
  ByteVec announce(Endpoint& endpoint);
  // Hands a complete packet to the actor as Outbound, addressed to its header's destination.
  void send_packet(base::ByteSpan raw);
  // Feeds `raw` to the actor as if interface `interface_id` had received it.
  void receive(uint64_t interface_id, base::ByteSpan raw);
  // AwaitPath: true once a path is (or becomes) known, false after the 15 s wait.
  base::OneshotReceiver<bool> await_path(const Hash16& destination);
  // An announce handler's channel.
  base::Receiver<transport::ReceivedAnnounce> watch_announces(std::optional<std::string> aspect_filter = std::nullopt,
                                                              bool receive_path_responses = false,
                                                              size_t capacity = 1024);

 private:
  friend class TestNetwork;
  friend class Pipe;

  // Fails the test when a command did not go through.
  void expect_sent(const transport::SendResult& sent) const;

  std::string name_;
  transport::TransportClient client_;
  std::optional<Hash16> transport_id_;
  std::shared_ptr<const base::Clock> clock_;
  base::TaskHandle actor_;
  NodeOptions options_;  // as started, for a restart
  uint64_t next_interface_id_ = 1;
  std::deque<std::unique_ptr<Endpoint>> endpoints_;
};

// One direction of a connection: the frames that one node's interface puts on its transmit
// queue, carried to the peer's interface by settle().
class Pipe {
 public:
  Pipe(base::Receiver<base::Bytes> tx_queue, std::shared_ptr<std::atomic<uint64_t>> tx_drops, Node& peer,
       uint64_t peer_interface);

  // Stops carrying: frames stay in the transmit queue, which fills up.
  void pause() { paused_ = true; }
  void resume() { paused_ = false; }
  // Frames are still taken from the queue but lost on the way.
  void set_lossy(bool lossy) { lossy_ = lossy; }
  // Loses a seeded fraction of the frames and swaps neighbours within each carried batch.
  void set_disorder(uint64_t seed, double loss, double reorder);
  // Drops the reading end of the transmit queue, as when the interface's writer task ends.
  void close();

  // The frames taken from the queue since the last call (lost ones included), as sent.
  std::vector<base::Bytes> take_sent();
  // The sending interface's count of frames refused by a full queue.
  uint64_t tx_drops() const { return tx_drops_->load(); }
  // Frames waiting in the transmit queue.
  size_t queued() const;

 private:
  friend class TestNetwork;
  // Moves every queued frame into the peer's inbox; returns how many were taken.
  size_t carry();
  size_t carry_disordered();

  std::optional<base::Receiver<base::Bytes>> tx_queue_;
  std::shared_ptr<std::atomic<uint64_t>> tx_drops_;
  Node& peer_;
  uint64_t peer_interface_;
  bool paused_ = false;
  bool lossy_ = false;
  std::optional<base::Bytes> stalled_;  // refused by a full inbox, retried first
  std::vector<base::Bytes> sent_;
  std::optional<protocol::LossyPipe<base::Bytes>> disorder_;
  std::deque<base::Bytes> backlog_;  // came through the disorder, waiting for room in the inbox
};

// The two interfaces of a connection and the pipes between them.
class Connection {
 public:
  Connection(Node& a, uint64_t a_interface, Node& b, uint64_t b_interface, Pipe& a_to_b, Pipe& b_to_a);

  // This connection's interface id on `node` (one of its two ends).
  uint64_t interface_on(const Node& node) const;
  // The direction whose frames leave `node`.
  Pipe& from(const Node& node);

  // Both directions.
  void pause() {
    a_to_b_.pause();
    b_to_a_.pause();
  }
  void resume() {
    a_to_b_.resume();
    b_to_a_.resume();
  }
  // Both directions lose and reorder frames, each with its own seed drawn from `seed`.
  void set_disorder(uint64_t seed, double loss, double reorder) {
    a_to_b_.set_disorder(seed, loss, reorder);
    b_to_a_.set_disorder(seed + 1, loss, reorder);
  }

 private:
  Node& a_;
  uint64_t a_interface_;
  Node& b_;
  uint64_t b_interface_;
  Pipe& a_to_b_;
  Pipe& b_to_a_;
};

class TestNetwork {
 public:
  TestNetwork();
  // Shuts every actor down and waits (by running the context) until they have stopped.
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // Starts a transport actor on the shared clock and timers.
  Node& add_node(std::string name, NodeOptions options = {});
  // Joins two nodes with a pair of interfaces named "a->b" and "b->a"; the options apply
  // to both sides, or to each side (`a_side` on a, `b_side` on b).
  Connection& connect(Node& a, Node& b, InterfaceOptions both = {});
  Connection& connect(Node& a, Node& b, InterfaceOptions a_side, InterfaceOptions b_side);

  // Runs the actors and carries frames until nothing is left to do; fails the test if the
  // network keeps itself busy.
  void settle();
  // Moves time forward in steps of at most 250 ms, settling after each step.
  void advance(base::MonoDuration duration);
  // Asks every actor to stop and settles.
  void shutdown();
  // Stops `node`'s actor (its final saves run) and starts a new one with the same options and
  // storage folder. The new actor has no interfaces and no destinations until they are added
  // again; interface ids go on counting, so `connect` gives the same names new ids.
  void restart(Node& node);
  // For scenarios over real sockets: runs the context, waiting for I/O, until `done` holds or
  // `limit` of real time has passed (time on the manual clock does not move). False on time-out.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Wall-clock Unix seconds of the network's clock.
  double now() const { return clock_->now_timestamp(); }
  // Where a test starts its own tasks (a link manager, a router...), so that settle() runs
  // them together with the actors. Give them timers() for their periods and timeouts.
  asio::any_io_executor executor() { return io_.get_executor(); }
  base::ManualTimers& timers() { return timers_; }
  const std::shared_ptr<base::ManualClock>& clock() const { return clock_; }

 private:
  transport::RunningTransport start_actor(const std::string& name, const NodeOptions& options);

  // Declared first: destroyed last, after everything that holds its executors.
  asio::io_context io_;
  std::shared_ptr<base::ManualClock> clock_;
  base::ManualTimers timers_;
  std::deque<std::unique_ptr<Node>> nodes_;
  std::deque<std::unique_ptr<Pipe>> pipes_;
  std::deque<std::unique_ptr<Connection>> connections_;
};

}  // namespace rns::harness
