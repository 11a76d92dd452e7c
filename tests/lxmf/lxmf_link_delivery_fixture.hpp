/*
 * Runs direct message deliveries between two endpoints step by step on harness time and collects
 * their outcomes for a test to check. The constructor registers B's destination, starts B's link
 * manager as a task, announces B through T and then wires A's delivery manager to A's node. A test
 * starts a delivery and moves time on with run_a, or with run_both where B's own sends matter.
 * Outcomes of A and B gather in separate lists that grow until they are cleared, while reports
 * from B's link manager wait in channels that run_b or the test drains.
 */
#pragma once
// The line A - T - B for direct LXMF delivery, T forwarding: B serves lxmf.delivery with a link
// manager and its driver; A runs a link-delivery manager on harness time.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/sync/task.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/delivery/link_delivery_backchannel.hpp"
#include "lxmf-core/delivery/link_delivery_dispatch.hpp"
#include "lxmf-core/delivery/link_delivery_poll.hpp"
#include "lxmf-core/message.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/link_manager/driver.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "tests/harness/keeping_owner.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness::lxmf_link_delivery_fixture {

using namespace std::chrono_literals;
using transport::DestinationEvent;

inline constexpr std::string_view kDelivery = "lxmf.delivery";

class LxmfLinkDeliveryFixture : public ::testing::Test {
 protected:
  LxmfLinkDeliveryFixture() {
    // Traffic for dest_b enters through `tx`, which the node gets with the registration, and
    // leaves through `rx`, which the link manager takes over. The registration comes before the
    // announce below, so no link request can arrive for an unknown destination.
    auto [tx, rx] = base::channel<DestinationEvent>(256);
    dest_b = identity::destination_hash(kDelivery, identity_b.hash());
    source_a = identity::destination_hash(kDelivery, identity_a.hash());
    b.send(transport::cmd::RegisterDestination{std::string(kDelivery), dest_b, tx});
    link_service::LinkManager manager =
        link_service::LinkManager::create(b.inbox(), std::move(rx), identity_b, kDelivery, std::nullopt, net.clock());
    // B's owner keeps what arrives at once and passes it on to the channels the tests read.
    auto [data_tx, data_rx] = base::channel<link_service::ReceivedLinkData>(64);
    auto [resource_tx, resource_rx] = base::channel<link_service::ReceivedResource>(64);
    manager.link_data_tx = std::move(data_tx);
    manager.resource_tx = std::move(resource_tx);
    // Two owner tasks stand between the manager and the tests: they take over the manager's ends
    // and pass what they keep to link_data and resources.
    data_owner = base::spawn(net.executor(), keep_and_pass_on(std::move(data_rx), link_data.first, shutdown), "data owner");
    resource_owner =
        base::spawn(net.executor(), keep_and_pass_on(std::move(resource_rx), resources.first, shutdown), "resource owner");
    // The reporting channels must be set before the manager is moved into its driver below; after
    // that the fixture can no longer reach it.
    manager.peer_identified_tx = identified.first;
    manager.packet_proof_tx = packet_proofs.first;
    manager.resource_sent_tx = resources_sent.first;
    manager.resource_failed_tx = resources_failed.first;
    manager.link_closed_tx = closed.first;
    // The driver takes the receiving end of `commands`. The sending end stays in the pair and is
    // what b_delivery sends its backchannel commands through.
    auto body = link_service::drive_delivery_link_manager(std::move(manager), std::move(commands.second), shutdown,
                                                     net.timers());
    task = base::spawn(net.executor(), std::move(body), "delivery link manager");
    identity::Destination destination = identity::Destination::create(identity_b, std::string(kDelivery));
    // Announced once the manager's task exists. The two seconds let the announce cross T, so that
    // A's node has a path before a test starts a delivery.
    b.send_packet(*identity::destination_announce(destination, identity_b, false, std::nullopt, net.now()));
    net.advance(2s);

    auto [inbound_tx, inbound_rx] = base::channel<DestinationEvent>(1024);
    delivery.transport_sender = a.inbox();
    delivery.inbound_sender = inbound_tx;
    delivery.clock = net.clock().get();
    // The receiver is created here in the body, so the member is an optional filled in now. run_a
    // dereferences it without a check.
    inbound.emplace(std::move(inbound_rx));
    // The key A checks B's link proofs against. Any destination but dest_b gives nothing, as for a
    // peer whose announce was never heard.
    dispatch.known_key = [this](const Hash16& destination) -> std::optional<crypto::Key32> {
      if (destination != dest_b) return std::nullopt;
      return identity_b.ed25519_public();
    };
  }

  // Stops the tasks before the members they use are destroyed, as a destructor's body runs ahead
  // of its members' destruction.
  ~LxmfLinkDeliveryFixture() override { shutdown.trigger(); }

  lxmf::LxmfMessage signed_message(std::string content) {
    lxmf::LxmfMessage m = lxmf::new_lxmf_message(dest_b, source_a, "hello", std::move(content),
                                                 lxmf::DeliveryMethod::Direct);
    // Without compression the size sent follows the content's length, so a test can choose by
    // length how the message travels. reply_from_b leaves the default in place.
    m.compress = false;
    EXPECT_TRUE(lxmf::sign_lxmf_message(m, *identity::clone_signing_key(identity_a)));
    return m;
  }

  // A's engine on harness time: dispatch what arrived, then poll, every 500 ms.
  void run_a(base::MonoDuration duration) {
    // Time moves in whole steps, so a duration is rounded up: 1200 ms runs three steps, and zero
    // runs none. Dispatching before the poll lets the poll act on what arrived in the same step,
    // and settling afterwards lets its sends be handled before time moves again.
    for (base::MonoDuration t{}; t < duration; t += 500ms) {
      net.advance(500ms);
      lxmf::dispatch_delivery_link_events(delivery, *inbound, dispatch);
      for (auto& outcome : lxmf::poll_link_deliveries(delivery)) outcomes.push_back(std::move(outcome));
      net.settle();
    }
  }

  // B's engine on the same steps: backchannels come and go with B's inbound links, and the
  // link manager's proof and resource records settle backchannel sends.
  void run_b() {
    // Identifications are taken before closings. If a link did both since the last step, the other
    // order would register a backchannel on a link already gone.
    for (auto& peer : take_queued(identified.second)) {
      lxmf::register_backchannel(b_delivery, peer.link_id, peer.identity_hash);
    }
    for (auto& link_id : take_queued(closed.second)) {
      for (auto& outcome : lxmf::close_backchannel_link(b_delivery, link_id)) b_outcomes.push_back(std::move(outcome));
    }
    // Packet proofs and finished resources go through one path; the first field of the key tells
    // them apart, 0 for a packet and 1 for a resource. A key need not give an outcome.
    std::vector<lxmf::BackchannelKey> proved;
    for (auto& p : take_queued(packet_proofs.second)) proved.push_back({0, p.link_id, p.packet_hash});
    for (auto& r : take_queued(resources_sent.second)) proved.push_back({1, r.link_id, r.resource_hash});
    for (const auto& key : proved) {
      if (auto outcome = lxmf::process_backchannel_result(b_delivery, key)) b_outcomes.push_back(std::move(*outcome));
    }
    for (auto& f : take_queued(resources_failed.second)) {
      if (auto outcome = lxmf::process_backchannel_failure(b_delivery, f)) b_outcomes.push_back(std::move(*outcome));
    }
    for (auto& outcome : lxmf::poll_link_deliveries(b_delivery)) b_outcomes.push_back(std::move(outcome));
  }

  void run_both(base::MonoDuration duration) {
    // run_a moves the shared clock and run_b does not, so both sides work at the same harness time
    // in each step.
    for (base::MonoDuration t{}; t < duration; t += 500ms) {
      run_a(500ms);
      run_b();
    }
  }

  // A delivers a first message and then identifies on its link; B registers the backchannel.
  Hash16 open_backchannel() {
    // The identification settings come before the delivery starts, so that A can identify on the
    // link this delivery opens.
    delivery.identification_enabled = true;
    delivery.identification_public_key = identity_a.public_key();
    delivery.identification_signing_key = identity::clone_signing_key(identity_a);
    auto link_id = lxmf::start_link_delivery(delivery, signed_message("first"), dest_b, 1, std::nullopt, false, true);
    EXPECT_TRUE(link_id.has_value());
    // At most 40 rounds of 500 ms, 20 s of harness time, ending as soon as B knows a backchannel
    // to A.
    for (int i = 0; i < 40 && !lxmf::backchannel_status(b_delivery, source_a); ++i) run_both(500ms);
    auto status = lxmf::backchannel_status(b_delivery, source_a);
    EXPECT_TRUE(status.has_value());
    // B must have registered the very link that A opened. The defaults keep a failed step above
    // from dereferencing an empty optional, since EXPECT does not stop the function.
    EXPECT_EQ(status.value_or(lxmf::BackchannelStatus{}).link_id, link_id.value_or(Hash16{}));
    // The first message's outcomes and B's events so far are dropped, so a test sees just what
    // follows. b_outcomes is left as it is.
    outcomes.clear();
    b_delivery.events.clear();
    return link_id.value_or(Hash16{});
  }

  // The mirror of signed_message: A's delivery hash is the destination, B's is the source, and B's
  // key signs.
  lxmf::LxmfMessage reply_from_b(std::string content) {
    lxmf::LxmfMessage m =
        lxmf::new_lxmf_message(source_a, dest_b, "re", std::move(content), lxmf::DeliveryMethod::Direct);
    EXPECT_TRUE(lxmf::sign_lxmf_message(m, *identity::clone_signing_key(identity_b)));
    return m;
  }

  // Runs A until an outcome arrives or `limit` passes.
  void run_until_outcome(base::MonoDuration limit) {
    // Returns at once if an outcome is already in the list, so earlier ones have to be cleared
    // first. B's link manager task still runs meanwhile, but run_b is not called.
    for (base::MonoDuration t{}; t < limit && outcomes.empty(); t += 500ms) run_a(500ms);
  }

  std::vector<double> progress_events() const {
    // Keeps the order of the events and leaves out those that carry no progress value.
    std::vector<double> out;
    for (const auto& e : delivery.events) {
      if (e.progress) out.push_back(*e.progress);
    }
    return out;
  }

  // B's check of what came over the link: unpacks, and A's signature holds.
  bool verified_at_b(const ByteVec& packed) const {
    auto message = lxmf::unpack_lxmf_message(packed);
    if (!message || !message->signature || !message->hash) return false;
    // The signature covers the destination hash, source hash, payload and message hash, in that
    // order. The payload is taken as it was received, because encoding it again could give other
    // bytes and fail a good signature.
    ByteVec signed_data(message->destination_hash.begin(), message->destination_hash.end());
    base::append(signed_data, message->source_hash);
    base::append(signed_data, *message->received_payload);
    base::append(signed_data, *message->hash);
    return message->destination_hash == dest_b && message->source_hash == source_a &&
           crypto::ed25519_verify(identity_a.ed25519_public(), signed_data, *message->signature);
  }

  // Members are built in this order and destroyed in reverse: nodes and connections need `net`,
  // and the task handles further down go before the network whose executor runs their tasks.
  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b");
  Connection& at = net.connect(a, t);
  Connection& tb = net.connect(t, b);
  identity::Identity identity_a = identity::identity_generate();
  identity::Identity identity_b = identity::identity_generate();
  Hash16 dest_b{};
  Hash16 source_a{};
  std::pair<base::Sender<link_service::LinkCommand>, base::Receiver<link_service::LinkCommand>> commands =
      base::channel<link_service::LinkCommand>(link_service::kLinkCommandCapacity);
  std::pair<base::Sender<link_service::ReceivedLinkData>, base::Receiver<link_service::ReceivedLinkData>> link_data =
      base::channel<link_service::ReceivedLinkData>(64);
  std::pair<base::Sender<link_service::ReceivedResource>, base::Receiver<link_service::ReceivedResource>> resources =
      base::channel<link_service::ReceivedResource>(64);
  std::pair<base::Sender<link_service::PeerIdentified>, base::Receiver<link_service::PeerIdentified>> identified =
      base::channel<link_service::PeerIdentified>(64);
  std::pair<base::Sender<link_service::LinkPacketProven>, base::Receiver<link_service::LinkPacketProven>> packet_proofs =
      base::channel<link_service::LinkPacketProven>(64);
  std::pair<base::Sender<link_service::ResourceSent>, base::Receiver<link_service::ResourceSent>> resources_sent =
      base::channel<link_service::ResourceSent>(64);
  std::pair<base::Sender<link_service::ResourceFailed>, base::Receiver<link_service::ResourceFailed>> resources_failed =
      base::channel<link_service::ResourceFailed>(64);
  std::pair<base::Sender<Hash16>, base::Receiver<Hash16>> closed = base::channel<Hash16>(64);
  base::ShutdownSignal shutdown;
  base::TaskHandle task;
  base::TaskHandle data_owner;
  base::TaskHandle resource_owner;
  lxmf::LinkDeliveryManager delivery;
  std::optional<base::Receiver<DestinationEvent>> inbound;
  lxmf::DeliveryDispatch dispatch;
  lxmf::LinkDeliveryOutcomes outcomes;
  // The initializer runs before the constructor's body and uses `net` and `commands`, so it has to
  // stay below both. It needs no transport sender, as B sends here over links that A opened.
  lxmf::LinkDeliveryManager b_delivery = [this] {
    lxmf::LinkDeliveryManager m;
    m.clock = net.clock().get();
    m.backchannel.sender = commands.first;
    return m;
  }();
  lxmf::LinkDeliveryOutcomes b_outcomes;
};


}  // namespace rns::harness::lxmf_link_delivery_fixture
