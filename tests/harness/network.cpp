#include "tests/harness/network.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <asio/post.hpp>

#include "rns-transport/actor/mod.hpp"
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

void Endpoint::drain() {
  while (auto event = events_.try_recv()) pending_.push_back(std::move(*event));
}

std::vector<transport::DestinationEvent> Endpoint::take_all() {
  drain();
  std::vector<transport::DestinationEvent> out(std::make_move_iterator(pending_.begin()),
                                               std::make_move_iterator(pending_.end()));
  pending_.clear();
  return out;
}

// ---- Node ----

Node::Node(std::string name, base::Sender<transport::TransportCommand> inbox, std::optional<Hash16> transport_id,
           std::shared_ptr<const base::Clock> clock)
    : name_(std::move(name)), inbox_(std::move(inbox)), transport_id_(transport_id), clock_(std::move(clock)) {}

void Node::send(transport::TransportCommand command) {
  const std::string_view kind = transport::command_name(command);
  auto sent = inbox_.try_send(std::move(command));
  if (!sent) ADD_FAILURE() << name_ << ": inbox refused " << kind << ": " << sent.error().error.message();
}

Endpoint& Node::add_destination(std::string name, size_t capacity) {
  identity::Identity id = identity::identity_generate();
  identity::Destination destination = identity::Destination::create(id, name);
  auto [tx, rx] = base::channel<transport::DestinationEvent>(capacity);
  auto& endpoint = *endpoints_.emplace_back(std::make_unique<Endpoint>(destination.hash, std::move(rx)));
  send(transport::cmd::RegisterDestination{name, destination.hash, std::move(tx)});
  endpoint.identity = std::move(id);
  endpoint.destination = std::move(destination);
  return endpoint;
}

Endpoint& Node::add_plain_destination(std::string name, size_t capacity) {
  const Hash16 hash = identity::destination_hash(name, std::nullopt);
  auto [tx, rx] = base::channel<transport::DestinationEvent>(capacity);
  auto& endpoint = *endpoints_.emplace_back(std::make_unique<Endpoint>(hash, std::move(rx)));
  send(transport::cmd::RegisterDestination{std::move(name), hash, std::move(tx)});
  return endpoint;
}

Endpoint& Node::add_link_endpoint(const Hash16& link_id, size_t capacity) {
  auto [tx, rx] = base::channel<transport::DestinationEvent>(capacity);
  auto& endpoint = *endpoints_.emplace_back(std::make_unique<Endpoint>(link_id, std::move(rx)));
  send(transport::cmd::RegisterDestination{"", link_id, std::move(tx)});
  return endpoint;
}

ByteVec Node::announce(Endpoint& endpoint) {
  if (!endpoint.identity || !endpoint.destination) {
    ADD_FAILURE() << name_ << ": only a destination with an identity can announce";
    return {};
  }
  auto packet = identity::destination_announce(*endpoint.destination, *endpoint.identity, false, std::nullopt,
                                               clock_->now_timestamp());
  if (!packet) {
    ADD_FAILURE() << name_ << ": announce failed: " << packet.error().message();
    return {};
  }
  send(transport::cmd::Outbound{transport::OutboundPacket{base::Bytes(*packet), endpoint.hash()}});
  return *packet;
}

void Node::send_packet(base::ByteSpan raw) {
  auto parsed = wire::parse_packet_header(raw);
  if (!parsed) {
    ADD_FAILURE() << name_ << ": send_packet needs a packet with a header";
    return;
  }
  send(transport::cmd::Outbound{transport::OutboundPacket{base::Bytes(raw), parsed->header.dest_hash}});
}

void Node::receive(uint64_t interface_id, base::ByteSpan raw) {
  transport::InboundFrame frame;
  frame.raw = base::Bytes(raw);
  frame.interface_id = interface_id;
  send(transport::cmd::Inbound{std::move(frame)});
}

base::OneshotReceiver<bool> Node::await_path(const Hash16& destination) {
  auto [tx, rx] = base::oneshot<bool>();
  send(transport::cmd::AwaitPath{destination, std::move(tx)});
  return std::move(rx);
}

base::Receiver<transport::ReceivedAnnounce> Node::watch_announces(std::optional<std::string> aspect_filter,
                                                                  bool receive_path_responses, size_t capacity) {
  auto [tx, rx] = base::channel<transport::ReceivedAnnounce>(capacity);
  send(transport::cmd::RegisterAnnounceHandler{std::move(aspect_filter), std::move(tx), receive_path_responses});
  return std::move(rx);
}

// ---- Pipe ----

Pipe::Pipe(base::Receiver<base::Bytes> tx_queue, std::shared_ptr<std::atomic<uint64_t>> tx_drops, Node& peer,
           uint64_t peer_interface)
    : tx_queue_(std::move(tx_queue)), tx_drops_(std::move(tx_drops)), peer_(peer), peer_interface_(peer_interface) {}

void Pipe::close() { tx_queue_.reset(); }

std::vector<base::Bytes> Pipe::take_sent() { return std::exchange(sent_, {}); }

size_t Pipe::queued() const { return tx_queue_ ? tx_queue_->len() : 0; }

size_t Pipe::carry() {
  if (!tx_queue_ || paused_) return 0;
  size_t taken = 0;
  for (;;) {
    base::Bytes frame;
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
    inbound.raw = frame;
    inbound.interface_id = peer_interface_;
    auto delivered = peer_.inbox_.try_send(transport::cmd::Inbound{std::move(inbound)});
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
  shutdown();
  connections_.clear();
  pipes_.clear();
  nodes_.clear();
}

Node& TestNetwork::add_node(std::string name, NodeOptions options) {
  auto [state, inbox] = transport::new_transport_state(clock_);
  state.transport_enabled = options.transport_enabled;
  if (options.transport_enabled && !options.transport_identity) {
    options.transport_identity = identity::identity_generate().hash();
  }
  if (options.transport_identity) {
    state.configured_transport_identity = options.transport_identity;
    transport::refresh_transport_identity(state);
  }
  state.local_hops_delta = options.local_hops_delta;
  if (options.storage_dir) {
    state.blocking_runner = [executor = io_.get_executor()](std::function<void()> job) {
      asio::post(executor, std::move(job));
    };
    transport::set_storage_paths_and_load(state, *options.storage_dir);
  }
  const std::optional<Hash16> transport_id = state.transport_identity_hash;

  auto& node = *nodes_.emplace_back(std::make_unique<Node>(name, std::move(inbox), transport_id, clock_));
  node.actor_ = base::spawn(io_.get_executor(), transport::run_transport_actor(std::move(state), timers_),
                            "transport actor " + name);
  settle();
  return node;
}

Connection& TestNetwork::connect(Node& a, Node& b, InterfaceOptions both) { return connect(a, b, both, both); }

Connection& TestNetwork::connect(Node& a, Node& b, InterfaceOptions a_side, InterfaceOptions b_side) {
  auto [a_tx, a_rx] = base::channel<base::Bytes>(a_side.tx_queue_capacity);
  auto [b_tx, b_rx] = base::channel<base::Bytes>(b_side.tx_queue_capacity);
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
    handle.ingress = transport::new_ingress_control(*clock_);
    handle.ingress.ingress_control = o.ingress_control;
    if (o.configure) o.configure(handle);
    return handle;
  };
  transport::InterfaceHandle a_handle = make_handle(a_id, a.name() + "->" + b.name(), std::move(a_tx), a_side);
  transport::InterfaceHandle b_handle = make_handle(b_id, b.name() + "->" + a.name(), std::move(b_tx), b_side);
  auto& a_to_b = *pipes_.emplace_back(std::make_unique<Pipe>(std::move(a_rx), a_handle.tx_drops, b, b_id));
  auto& b_to_a = *pipes_.emplace_back(std::make_unique<Pipe>(std::move(b_rx), b_handle.tx_drops, a, a_id));
  a.send(transport::cmd::RegisterInterface{std::move(a_handle), a_id});
  b.send(transport::cmd::RegisterInterface{std::move(b_handle), b_id});
  auto& connection =
      *connections_.emplace_back(std::make_unique<Connection>(a, a_id, b, b_id, a_to_b, b_to_a));
  settle();
  return connection;
}

void TestNetwork::settle() {
  for (int round = 0; round < kMaxSettleRounds; ++round) {
    io_.restart();
    const size_t handlers = io_.poll();
    size_t frames = 0;
    for (auto& pipe : pipes_) frames += pipe->carry();
    if (handlers == 0 && frames == 0) return;
  }
  ADD_FAILURE() << "the network did not settle within " << kMaxSettleRounds << " rounds";
}

void TestNetwork::advance(base::MonoDuration duration) {
  settle();
  while (duration > base::MonoDuration::zero()) {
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
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io_.restart();
    io_.run_one_for(std::chrono::milliseconds(5));
  }
}

void TestNetwork::shutdown() {
  for (auto& node : nodes_) {
    if (node->running()) (void)node->inbox_.try_send(transport::cmd::Shutdown{});
  }
  settle();
  for (auto& node : nodes_) {
    EXPECT_FALSE(node->running()) << node->name() << ": the actor did not stop";
  }
}

}  // namespace rns::harness
