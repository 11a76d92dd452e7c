/*
 * Joins transport actors through in-memory queues and drives them all from the calling thread. An
 * actor puts a frame on its interface's queue, and settle() has the Pipe take it and put it in the
 * peer's inbox, alternating with runs of the actors until a round does neither. Node methods only
 * queue commands, which take effect at the next settle(); add_node(), connect() and restart()
 * settle before they return. Refused commands and actors that do not stop are reported as test
 * failures that let the test go on.
 */
#include "tests/harness/network.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <asio/post.hpp>

#include "rns-transport/ingress.hpp"
#include "rns-wire/packet.hpp"

namespace rns::harness {

namespace {

// A network whose actors still have work after this many rounds is talking to itself.
constexpr int kMaxSettleRounds = 100'000;

}  // namespace

// ---- Endpoint ----

Endpoint::Endpoint(Hash16 hash, base::Receiver<transport::DestinationEvent> events)
    : hash_(hash), events_(std::move(events)) {}

// Moves events out of the bounded channel into an unbounded queue, keeping their order. Events
// that take<E>() passes over stay there for a later take.
void Endpoint::drain() {
  while (auto event = events_.try_recv()) pending_.push_back(std::move(*event));
}

std::vector<transport::DestinationEvent> Endpoint::take_all() {
  drain();
  std::vector<transport::DestinationEvent> out(std::make_move_iterator(pending_.begin()),
                                               std::make_move_iterator(pending_.end()));
  // The move iterators leave moved-from events behind, which a later take must not return.
  pending_.clear();
  return out;
}

// ---- Node ----

Node::Node(std::string name, transport::TransportClient client, std::optional<Hash16> transport_id,
           std::shared_ptr<const base::Clock> clock)
    : name_(std::move(name)), client_(std::move(client)), transport_id_(transport_id), clock_(std::move(clock)) {}

// The error holds both the refused command and the reason. ADD_FAILURE does not end the test, so
// callers carry on after a refusal.
void Node::expect_sent(const transport::SendResult& sent) const {
  if (!sent) {
    ADD_FAILURE() << name_ << ": inbox refused " << transport::command_name(sent.error().value) << ": "
                  << sent.error().error.message();
  }
}

void Node::send(transport::TransportCommand command) { expect_sent(client_.try_send(std::move(command))); }

Endpoint& Node::add_destination(std::string name, size_t capacity) {
  identity::Identity id = identity::identity_generate();
  identity::Destination destination = identity::Destination::create(id, name);
  auto [tx, rx] = base::channel<transport::DestinationEvent>(capacity);
  // Endpoints are held by pointer, so the returned reference stays valid when more are added to
  // the node.
  auto& endpoint = *endpoints_.emplace_back(std::make_unique<Endpoint>(destination.hash, std::move(rx)));
  expect_sent(client_.try_register_destination(name, destination.hash, std::move(tx)));
  endpoint.identity = std::move(id);
  endpoint.destination = std::move(destination);
  return endpoint;
}

Endpoint& Node::add_plain_destination(std::string name, size_t capacity) {
  // Without an identity the hash comes from the name alone, so the same name gives the same hash
  // on every node. It is worked out before `name` is moved into the registration.
  const Hash16 hash = identity::destination_hash(name, std::nullopt);
  auto [tx, rx] = base::channel<transport::DestinationEvent>(capacity);
  auto& endpoint = *endpoints_.emplace_back(std::make_unique<Endpoint>(hash, std::move(rx)));
  expect_sent(client_.try_register_destination(std::move(name), hash, std::move(tx)));
  return endpoint;
}

Endpoint& Node::add_link_endpoint(const Hash16& link_id, size_t capacity) {
  auto [tx, rx] = base::channel<transport::DestinationEvent>(capacity);
  auto& endpoint = *endpoints_.emplace_back(std::make_unique<Endpoint>(link_id, std::move(rx)));
  expect_sent(client_.try_register_destination("", link_id, std::move(tx)));
  return endpoint;
}

ByteVec Node::announce(Endpoint& endpoint) {
  if (!endpoint.identity || !endpoint.destination) {
    ADD_FAILURE() << name_ << ": only a destination with an identity can announce";
    return {};
  }
  // The timestamp comes from the shared manual clock, so two announces differ in time only if
  // advance() ran between them.
  auto packet = identity::destination_announce(*endpoint.destination, *endpoint.identity, false, std::nullopt,
                                               clock_->now_timestamp());
  if (!packet) {
    ADD_FAILURE() << name_ << ": announce failed: " << packet.error().message();
    return {};
  }
  expect_sent(client_.try_send_packet(transport::OutboundPacket{base::Bytes(*packet), endpoint.hash()}));
  return *packet;
}

void Node::send_packet(base::ByteSpan raw) {
  // The header is read only to find the destination hash for the command; the bytes themselves go
  // out as given.
  auto parsed = wire::parse_packet_header(raw);
  if (!parsed) {
    ADD_FAILURE() << name_ << ": send_packet needs a packet with a header";
    return;
  }
  expect_sent(client_.try_send_packet(transport::OutboundPacket{base::Bytes(raw), parsed->header.dest_hash}));
}

// Goes straight to the inbox, past any Pipe: pausing, loss and disorder do not touch this frame,
// and take_sent() does not show it.
void Node::receive(uint64_t interface_id, base::ByteSpan raw) {
  transport::InboundFrame frame;
  frame.raw = base::Bytes(raw);
  frame.interface_id = interface_id;
  expect_sent(client_.try_deliver_frame(std::move(frame)));
}

base::OneshotReceiver<bool> Node::await_path(const Hash16& destination) {
  auto answer = client_.try_await_path(destination);
  if (answer) return std::move(*answer);
  ADD_FAILURE() << name_ << ": inbox refused AwaitPath: " << answer.error().message();
  return std::move(base::oneshot<bool>().second);  // Closed: its sender is gone
}

base::Receiver<transport::ReceivedAnnounce> Node::watch_announces(std::optional<std::string> aspect_filter,
                                                                  bool receive_path_responses, size_t capacity) {
  auto announces = client_.try_subscribe_announces(std::move(aspect_filter), receive_path_responses, capacity);
  if (announces) return std::move(*announces);
  ADD_FAILURE() << name_ << ": inbox refused RegisterAnnounceHandler: " << announces.error().message();
  return std::move(base::channel<transport::ReceivedAnnounce>(capacity).second);  // closed: its sender is gone
}

// ---- Pipe ----

Pipe::Pipe(base::Receiver<base::Bytes> tx_queue, std::shared_ptr<std::atomic<uint64_t>> tx_drops, Node& peer,
           uint64_t peer_interface)
    : tx_queue_(std::move(tx_queue)), tx_drops_(std::move(tx_drops)), peer_(peer), peer_interface_(peer_interface) {}

// From here on carry() and queued() both see an empty optional and return 0.
void Pipe::close() { tx_queue_.reset(); }

std::vector<base::Bytes> Pipe::take_sent() { return std::exchange(sent_, {}); }

// Frames already taken but waiting for room in the peer's inbox, in stalled_ or backlog_, are not
// counted.
size_t Pipe::queued() const { return tx_queue_ ? tx_queue_->len() : 0; }

// Calling it again replaces the earlier disorder and starts afresh from the new seed.
void Pipe::set_disorder(uint64_t seed, double loss, double reorder) { disorder_.emplace(seed, loss, reorder); }

size_t Pipe::carry_disordered() {
  size_t taken = 0;
  while (auto next = tx_queue_->try_recv()) {
    // Recorded before any loss is applied, so take_sent() and the returned count include frames
    // that never arrive.
    sent_.push_back(*next);
    ++taken;
    if (!lossy_) disorder_->send(std::move(*next));
  }
  // Drained only after the whole queue has been fed in, since neighbours can be swapped only
  // within one batch.
  for (auto& frame : disorder_->drain()) backlog_.push_back(std::move(frame));
  while (!backlog_.empty()) {
    transport::InboundFrame inbound;
    // Copied, not moved, because the frame must still be in backlog_ if the inbox turns out to be
    // full. Any other outcome, a closed inbox included, removes it, so the loop ends.
    inbound.raw = backlog_.front();
    inbound.interface_id = peer_interface_;
    auto delivered = peer_.client_.try_deliver_frame(std::move(inbound));
    if (!delivered && delivered.error().error.is_full()) break;  // retried in the next round
    backlog_.pop_front();
  }
  return taken;
}

size_t Pipe::carry() {
  if (!tx_queue_ || paused_) return 0;
  if (disorder_) return carry_disordered();
  size_t taken = 0;
  for (;;) {
    base::Bytes frame;
    // The refused frame goes first, which keeps the frames in order. It was recorded and counted
    // when first taken: with three frames queued and room for two, this call returns 3 and the
    // next delivers the third and returns 0.
    if (stalled_) {
      frame = *std::exchange(stalled_, std::nullopt);
    } else {
      auto next = tx_queue_->try_recv();
      if (!next) break;
      frame = std::move(*next);
      sent_.push_back(frame);
      ++taken;
      if (lossy_) continue;
    }
    transport::InboundFrame inbound;
    // A copy goes to the inbox so that `frame` can still be parked in stalled_ after a refusal.
    inbound.raw = frame;
    inbound.interface_id = peer_interface_;
    auto delivered = peer_.client_.try_deliver_frame(std::move(inbound));
    if (!delivered && delivered.error().error.is_full()) {
      stalled_ = std::move(frame);  // the actor drains its inbox in the next round
      break;
    }
    // A closed inbox: the peer has stopped; the frame is lost like on a dead wire.
  }
  return taken;
}

// ---- Connection ----

Connection::Connection(Node& a, uint64_t a_interface, Node& b, uint64_t b_interface, Pipe& a_to_b, Pipe& b_to_a)
    : a_(a), a_interface_(a_interface), b_(b), b_interface_(b_interface), a_to_b_(a_to_b), b_to_a_(b_to_a) {}

// Ends are told apart by address. A node that is neither end fails the test and then gets b's
// interface id.
uint64_t Connection::interface_on(const Node& node) const {
  EXPECT_TRUE(&node == &a_ || &node == &b_) << node.name() << " is not an end of this connection";
  return &node == &a_ ? a_interface_ : b_interface_;
}

Pipe& Connection::from(const Node& node) {
  EXPECT_TRUE(&node == &a_ || &node == &b_) << node.name() << " is not an end of this connection";
  return &node == &a_ ? a_to_b_ : b_to_a_;
}

// ---- TestNetwork ----

TestNetwork::TestNetwork() : clock_(std::make_shared<base::ManualClock>(kNetworkStart)), timers_(clock_) {}

TestNetwork::~TestNetwork() {
  // The actors must stop while pipes and nodes still exist. Connections refer to pipes and nodes,
  // and pipes to nodes, so they are then cleared in that order.
  shutdown();
  connections_.clear();
  pipes_.clear();
  nodes_.clear();
}

transport::RunningTransport TestNetwork::start_actor(const std::string& name, const NodeOptions& options) {
  transport::TransportOptions actor_options;
  actor_options.clock = clock_;
  actor_options.timers = timers_;
  actor_options.transport_enabled = options.transport_enabled;
  actor_options.transport_identity = options.transport_identity;
  actor_options.local_hops_delta = options.local_hops_delta;
  if (options.storage_dir) {
    // Posting to the same context makes file jobs run inside settle() on the test's thread, and
    // counts them as work it waits for.
    actor_options.blocking_runner = [executor = io_.get_executor()](std::function<void()> job) {
      asio::post(executor, std::move(job));
    };
    actor_options.storage_dir = options.storage_dir;
  }
  actor_options.task_name = "transport actor " + name;
  return transport::start_transport(io_.get_executor(), std::move(actor_options));
}

Node& TestNetwork::add_node(std::string name, NodeOptions options) {
  // The generated identity is written into `options`, which the node keeps, so a restarted actor
  // comes back with the same transport identity.
  if (options.transport_enabled && !options.transport_identity) {
    options.transport_identity = identity::identity_generate().hash();
  }
  auto running = start_actor(name, options);
  auto& node = *nodes_.emplace_back(
      std::make_unique<Node>(name, std::move(running.client), running.transport_identity, clock_));
  node.actor_ = std::move(running.task);
  node.options_ = std::move(options);
  settle();
  return node;
}

void TestNetwork::restart(Node& node) {
  (void)node.client_.try_shutdown();
  // Lets the old actor finish and stop before the new one starts, so that the two never work on
  // one storage folder together.
  settle();
  EXPECT_FALSE(node.running()) << node.name() << ": the actor did not stop";
  auto running = start_actor(node.name(), node.options_);
  node.client_ = std::move(running.client);
  node.actor_ = std::move(running.task);
  settle();
}

Connection& TestNetwork::connect(Node& a, Node& b, InterfaceOptions both) { return connect(a, b, both, both); }

Connection& TestNetwork::connect(Node& a, Node& b, InterfaceOptions a_side, InterfaceOptions b_side) {
  auto [a_tx, a_rx] = base::channel<base::Bytes>(a_side.tx_queue_capacity);
  auto [b_tx, b_rx] = base::channel<base::Bytes>(b_side.tx_queue_capacity);
  // Each node counts its own interfaces from 1, so the two ends can differ: a's third connection
  // may be b's first, giving ids 3 and 1.
  const uint64_t a_id = a.next_interface_id_++;
  const uint64_t b_id = b.next_interface_id_++;

  auto make_handle = [&](uint64_t id, std::string name, base::Sender<base::Bytes> tx, const InterfaceOptions& o) {
    transport::InterfaceHandle handle(id, std::move(name), std::move(tx));
    handle.mode = o.mode;
    handle.role = o.role;
    handle.outbound = o.outbound;
    handle.ifac_key = o.ifac_key;
    handle.ifac_size = o.ifac_size;
    handle.bitrate = o.bitrate;
    handle.announce_cap = o.announce_cap;
    handle.announce_rate_target = o.announce_rate_target;
    handle.announce_rate_grace = o.announce_rate_grace;
    handle.announce_rate_penalty = o.announce_rate_penalty;
    // Creates the whole ingress state, so the flag from the options has to be set after it.
    handle.ingress = transport::new_ingress_control(*clock_);
    handle.ingress.ingress_control = o.ingress_control;
    if (o.configure) o.configure(handle);
    return handle;
  };
  transport::InterfaceHandle a_handle = make_handle(a_id, a.name() + "->" + b.name(), std::move(a_tx), a_side);
  transport::InterfaceHandle b_handle = make_handle(b_id, b.name() + "->" + a.name(), std::move(b_tx), b_side);
  // Each pipe reads one side's queue and delivers under the other side's interface id. The pipes
  // are built before the handles are moved away below, because they take tx_drops from them.
  auto& a_to_b = *pipes_.emplace_back(std::make_unique<Pipe>(std::move(a_rx), a_handle.tx_drops, b, b_id));
  auto& b_to_a = *pipes_.emplace_back(std::make_unique<Pipe>(std::move(b_rx), b_handle.tx_drops, a, a_id));
  a.expect_sent(a.client_.try_register_interface(std::move(a_handle)));
  b.expect_sent(b.client_.try_register_interface(std::move(b_handle)));
  auto& connection =
      *connections_.emplace_back(std::make_unique<Connection>(a, a_id, b, b_id, a_to_b, b_to_a));
  settle();
  return connection;
}

void TestNetwork::settle() {
  for (int round = 0; round < kMaxSettleRounds; ++round) {
    // An io_context that has run out of work counts as stopped, and poll() would then run nothing
    // until it is restarted.
    io_.restart();
    const size_t handlers = io_.poll();
    size_t frames = 0;
    for (auto& pipe : pipes_) frames += pipe->carry();
    // Both must be zero: handlers can queue new frames, and a delivered frame gives an actor new
    // work for the next round.
    if (handlers == 0 && frames == 0) return;
  }
  ADD_FAILURE() << "the network did not settle within " << kMaxSettleRounds << " rounds";
}

void TestNetwork::advance(base::MonoDuration duration) {
  // Commands queued earlier are handled at the old time, before the clock moves.
  settle();
  while (duration > base::MonoDuration::zero()) {
    // The last step is whatever remains: 600 ms runs as 250, 250 and 100. Settling between steps
    // lets replies travel before later timers fire. A zero or negative duration only settles.
    const base::MonoDuration step = std::min(duration, kAdvanceStep);
    timers_.advance(step);
    duration -= step;
    settle();
  }
}

bool TestNetwork::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    settle();
    // Checked before the deadline, so even a limit of zero tests the condition once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io_.restart();
    // Sleeps until a handler runs or 5 ms pass; the short bound also lets `done` notice changes
    // made outside the context.
    io_.run_one_for(std::chrono::milliseconds(5));
  }
}

void TestNetwork::shutdown() {
  for (auto& node : nodes_) {
    // Skipping stopped actors lets a test call shutdown() itself before the destructor does so
    // again. All actors are asked first and then settled together.
    if (node->running()) (void)node->client_.try_shutdown();
  }
  settle();
  for (auto& node : nodes_) {
    EXPECT_FALSE(node->running()) << node->name() << ": the actor did not stop";
  }
}

}  // namespace rns::harness
