// The LXMF manager tick on the line A - T - B, T forwarding, on the manual clock: each end is a
// messenger manager with its own delivery link manager, and the test ticks both every 500 ms.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/sync/task.hpp"
#include "base/msgpack/reader.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/offline_inbox_settings.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/lxmf/tick.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "lxmf-core/propagation/store.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link-service/link_manager/driver.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/keeping_owner.hpp"
#include "tests/harness/network.hpp"

namespace rns::harness::lxmf_tick_test {
namespace {

using namespace std::chrono_literals;
using corvanta::runtime::LxmfManager;
using corvanta::runtime::StepRecord;
using corvanta::runtime::StepRecords;
using transport::DestinationEvent;
namespace ls = link_service;
namespace rt = corvanta::runtime;

constexpr std::string_view kDelivery = "lxmf.delivery";

// One messenger on a harness node: its manager, its delivery link manager, and what that link
// manager received from peers.
struct Messenger {
  Messenger(TestNetwork& net, Node& node, base::ShutdownSignal& shutdown)
      : node(node),
        manager(rt::new_lxmf_manager(identity::clone_identity(identity), "/nonexistent/.corvanta",
                                     lxmf::new_lxmf_router({}, *net.clock()), net.clock())) {
    dest = manager.delivery_destination_hash;
    auto [events_tx, events_rx] = base::channel<DestinationEvent>(256);
    node.send(transport::cmd::RegisterDestination{std::string(kDelivery), dest, events_tx});
    auto links = ls::LinkManager::create(node.inbox(), std::move(events_rx), identity, kDelivery,
                                         identity.signing_key(), net.clock());
    auto [commands_tx, commands_rx] = base::channel<ls::LinkCommand>(ls::kLinkCommandCapacity);
    auto [data_tx, data_rx] = base::channel<ls::ReceivedLinkData>(256);
    auto [identified_tx, identified_rx] = base::channel<ls::PeerIdentified>(64);
    auto [closed_tx, closed_rx] = base::channel<base::Hash16>(64);
    auto [proven_tx, proven_rx] = base::channel<ls::LinkPacketProven>(64);
    auto [sent_tx, sent_rx] = base::channel<ls::ResourceSent>(64);
    auto [failed_tx, failed_rx] = base::channel<ls::ResourceFailed>(64);
    auto [resource_tx, resource_rx] = base::channel<ls::ReceivedResource>(64);
    links.link_data_tx = data_tx;
    links.resource_tx = std::move(resource_tx);
    links.peer_identified_tx = std::move(identified_tx);
    links.link_closed_tx = std::move(closed_tx);
    links.packet_proof_tx = std::move(proven_tx);
    links.resource_sent_tx = std::move(sent_tx);
    links.resource_failed_tx = std::move(failed_tx);
    link_data.emplace(std::move(data_rx));
    resources.emplace(std::move(resource_rx));
    rt::attach_lxmf_manager_channels(manager, rt::LxmfManagerChannels{
                                                  .link_command_tx = std::move(commands_tx),
                                                  .inbound_link_data_tx = std::move(data_tx),
                                                  .link_identified_rx = std::move(identified_rx),
                                                  .link_closed_rx = std::move(closed_rx),
                                                  .backchannel_proved_rx = {std::move(proven_rx), std::move(sent_rx)},
                                                  .backchannel_failed_rx = std::move(failed_rx)});
    lxmf::set_outbound_sender(manager.router, node.inbox());
    task = base::spawn(net.executor(),
                       ls::drive_delivery_link_manager(std::move(links), std::move(commands_rx), shutdown, net.timers()),
                       "delivery link manager");
    identity::Destination destination = identity::Destination::create(identity, std::string(kDelivery));
    node.send_packet(*identity::destination_announce(destination, identity, false, std::nullopt, net.now()));
  }

  // Knows `peer`'s key and a live path to it.
  void know(const Messenger& peer, double now, uint8_t hops = 2) {
    rt::remember_identity(manager, base::to_hex(peer.dest), peer.identity.public_key(), std::nullopt);
    transport::PathTableRpcEntry entry;
    entry.hash = peer.dest;
    entry.timestamp = now;
    entry.hops = hops;
    entry.expires = now + 86'400;
    entry.interface = "harness";
    manager.path_snapshots[peer.dest] = entry;
    manager.path_hops[peer.dest] = hops;
  }

  // Builds, tracks and queues a Direct message as the send chain does; its hash.
  base::Hash32 send(const Messenger& to, std::string content) {
    auto m = rt::build_lxmf_message(manager, base::to_hex(to.dest), std::move(content), "", rt::kMethodDirect, {});
    EXPECT_TRUE(m);
    if (!m) return {};
    m->compress = false;
    rt::track_direct_send(manager, *m, rt::kMethodDirect);
    lxmf::queue_outbound_message(manager.router, *m);
    return *m->hash;
  }

  // The runtime's inbound loop: what the link manager and the delivery links handed over is
  // kept, and its proof goes out.
  void keep() {
    while (auto item = link_data->try_recv()) {
      item->proof.fire();
      kept.push_back(std::move(item->data));
    }
    while (auto item = resources->try_recv()) {
      item->proof.fire();
      kept.push_back(std::move(item->data));
    }
  }

  // The contents of the messages kept since the last call.
  std::vector<std::string> received() {
    keep();
    std::vector<std::string> out;
    for (const auto& packed : kept) {
      if (auto m = lxmf::unpack_lxmf_message(packed)) out.push_back(m->content);
    }
    kept.clear();
    return out;
  }

  std::vector<std::string> steps_of(const base::Hash32& hash) const {
    std::vector<std::string> out;
    for (const auto& s : steps) {
      if (s.message_id == base::to_hex(hash)) out.push_back(s.step);
    }
    return out;
  }
  std::vector<std::string> stages_of(const base::Hash32& hash) const {
    std::vector<std::string> out;
    for (const auto& r : manager.delivery_progress_records) {
      if (r.message_id == base::to_hex(hash) && (out.empty() || out.back() != r.stage)) out.push_back(r.stage);
    }
    return out;
  }

  Node& node;
  identity::Identity identity = identity::identity_generate();
  LxmfManager manager;
  base::Hash16 dest{};
  std::optional<base::Receiver<ls::ReceivedLinkData>> link_data;
  std::optional<base::Receiver<ls::ReceivedResource>> resources;
  std::vector<base::ByteVec> kept;
  bool reading = true;  // whether the runtime's inbound loop takes what arrives
  StepRecords steps;
  base::TaskHandle task;
};

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class LxmfTickLineTest : public ::testing::Test {
 protected:
  LxmfTickLineTest() {
    net.advance(2s);
    a.know(b, net.now());
    b.know(a, net.now());
  }
  ~LxmfTickLineTest() override { shutdown.trigger(); }

  // Both ticks every 500 ms of harness time.
  void run(base::MonoDuration duration) {
    for (base::MonoDuration t{}; t < duration; t += 500ms) {
      net.advance(500ms);
      for (Messenger* m : {&a, &b}) {
        auto steps = rt::run_lxmf_manager_tick(m->manager, false);
        m->steps.insert(m->steps.end(), steps.begin(), steps.end());
      }
      net.settle();
      for (Messenger* m : {&a, &b}) {
        if (m->reading) m->keep();
      }
    }
  }
  // Runs until `hash` reached a terminal step at `from`, or `limit` passed.
  std::vector<std::string> run_until_terminal(Messenger& from, const base::Hash32& hash,
                                              base::MonoDuration limit = 120s) {
    for (base::MonoDuration t{}; t < limit; t += 500ms) {
      const auto steps = from.steps_of(hash);
      if (!steps.empty() && (steps.back() == "delivered" || steps.back() == "failed" ||
                             steps.back() == "rejected" || steps.back() == "propagated")) {
        break;
      }
      run(500ms);
    }
    return from.steps_of(hash);
  }

  TestNetwork net;
  Node& na = net.add_node("a");
  Node& nt = net.add_node("t", {.transport_enabled = true});
  Node& nb = net.add_node("b");
  Connection& at = net.connect(na, nt);
  Connection& tb = net.connect(nt, nb);
  base::ShutdownSignal shutdown;
  Messenger a{net, na, shutdown};
  Messenger b{net, nb, shutdown};
};

TEST_F(LxmfTickLineTest, ADirectMessageGoesFromLinkEstablishingToDeliveredAndBStoresIt) {
  const auto hash = a.send(b, "hello over a link");
  const auto steps = run_until_terminal(a, hash);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "link_establishing");
  EXPECT_EQ(steps.back(), "delivered");
  EXPECT_FALSE(contains(steps, "routing") || contains(steps, "failed"));
  const auto stages = a.stages_of(hash);
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front(), "link_establishing");
  EXPECT_EQ(stages.back(), "delivered");
  EXPECT_EQ(b.received(), std::vector<std::string>{"hello over a link"});
  EXPECT_TRUE(a.manager.router.pending_outbound.empty());
  EXPECT_FALSE(a.manager.direct_sends.contains(hash));

  // The idle link is reused for the next message.
  const auto next = a.send(b, "again");
  const auto reused = run_until_terminal(a, next);
  ASSERT_FALSE(reused.empty());
  EXPECT_EQ(reused.front(), "reusing_direct_link");
  EXPECT_EQ(reused.back(), "delivered");
  EXPECT_EQ(b.received(), std::vector<std::string>{"again"});
  EXPECT_EQ(a.manager.link_delivery->sessions.size(), 1u);
}

TEST_F(LxmfTickLineTest, A300KilobyteMessageTravelsAsAResourceWithItsStages) {
  const auto hash = a.send(b, std::string(300'000, 'r'));
  const auto steps = run_until_terminal(a, hash, 300s);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "delivered");
  const auto stages = a.stages_of(hash);
  EXPECT_TRUE(contains(stages, "resource_transferring"));
  EXPECT_TRUE(contains(stages, "resource_waiting_for_proof"));
  const auto received = b.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::string(300'000, 'r'));
}

TEST_F(LxmfTickLineTest, AReplyGoesBackOverTheLinkThePeerOpenedAndTheCloseFailsPendingSends) {
  // B writes first: its link to A identifies B, and A keeps it as B's backchannel.
  const auto first = b.send(a, "from b");
  EXPECT_EQ(run_until_terminal(b, first).back(), "delivered");
  EXPECT_EQ(a.received(), std::vector<std::string>{"from b"});
  // B identifies on its link once the delivery completed.
  run(3s);
  ASSERT_TRUE(a.manager.link_delivery);
  ASSERT_TRUE(lxmf::backchannel_status(*a.manager.link_delivery, b.dest));

  const auto reply = a.send(b, "reply from a");
  const auto replied = run_until_terminal(a, reply);
  ASSERT_FALSE(replied.empty());
  EXPECT_EQ(replied.front(), "reusing_backchannel");
  EXPECT_EQ(replied.back(), "delivered");
  EXPECT_EQ(b.received(), std::vector<std::string>{"reply from a"});
  EXPECT_TRUE(a.manager.link_delivery->sessions.empty());  // no link of A's own

  // Two sends that cannot be proved while T - B is cut; then A's side of the link goes.
  tb.pause();
  const auto one = a.send(b, "one");
  const auto two = a.send(b, "two");
  run(1s);
  const auto status = lxmf::backchannel_status(*a.manager.link_delivery, b.dest);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pending + status->awaiting_proof, 2u);
  ASSERT_TRUE(a.manager.link_command_tx->try_send(
      ls::LinkCommand{ls::LinkCommand::CloseLink{status->link_id, link::LinkCloseReason::DestinationClosed, false}}));
  run(1s);
  size_t closed = 0;
  for (const auto& record : a.manager.delivery_progress_records) {
    if (record.stage == "failed" && record.detail == std::optional<std::string>("link closed")) ++closed;
  }
  EXPECT_EQ(closed, 2u);
  EXPECT_FALSE(lxmf::backchannel_status(*a.manager.link_delivery, b.dest));
  // Both are retried over a new path, not lost.
  EXPECT_EQ(a.steps_of(one).back(), "routing");
  EXPECT_EQ(a.steps_of(two).back(), "routing");
}

TEST_F(LxmfTickLineTest, BClosingTheLinkMidTransferGivesRoutingWithAPathDropAndNeverHangs) {
  const std::string content(300'000, 'c');
  const auto hash = a.send(b, content);
  std::optional<Hash16> link_id;
  for (base::MonoDuration t{}; t < 60s && !link_id; t += 500ms) {
    run(500ms);
    if (!a.manager.link_delivery) continue;
    for (const auto& [id, session] : a.manager.link_delivery->sessions) {
      if (session.state == lxmf::DeliveryState::Transferring) link_id = id;
    }
  }
  ASSERT_TRUE(link_id);
  ASSERT_TRUE(b.manager.link_command_tx->try_send(
      ls::LinkCommand{ls::LinkCommand::CloseLink{*link_id, link::LinkCloseReason::DestinationClosed, true}}));
  for (base::MonoDuration t{}; t < 10s && !contains(a.steps_of(hash), "routing"); t += 500ms) run(500ms);
  EXPECT_EQ(a.steps_of(hash).back(), "routing");
  // The closed link's path was dropped for a fresh one; the runtime's path snapshot brings it back.
  EXPECT_FALSE(a.manager.path_snapshots.contains(b.dest));
  // A's only interface is suppressed for a while, so the user's Direct send ends with its
  // 45 s window, never hangs, and B holds no partial copy.
  a.know(b, net.now());
  const auto steps = run_until_terminal(a, hash, 300s);
  EXPECT_TRUE(steps.back() == "delivered" || steps.back() == "failed") << steps.back();
  for (const auto& received : b.received()) EXPECT_EQ(received, content);
}

TEST_F(LxmfTickLineTest, DataOnADeliveryLinkStaysUnprovenWhileTheLinkDataChannelIsFullAndIsProvenWhenSentAgain) {
  const auto first = a.send(b, "opening the link");
  EXPECT_EQ(run_until_terminal(a, first).back(), "delivered");
  run(3s);  // A identifies; B keeps the link as A's backchannel
  ASSERT_TRUE(b.manager.link_delivery && lxmf::backchannel_status(*b.manager.link_delivery, a.dest));
  // A's runtime does not read its link data for a while: the channel fills up.
  a.reading = false;
  size_t filled = 0;
  while (a.manager.inbound_link_data_tx->try_send(ls::ReceivedLinkData{})) ++filled;
  ASSERT_GT(filled, 0u);
  const auto reply = b.send(a, "over the full channel");
  // Outside the 45 s window, so that the unproven send ends by the engine's own proof timeout.
  b.manager.direct_sends.erase(reply);
  run(10s);
  auto steps = b.steps_of(reply);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "reusing_backchannel");
  EXPECT_NE(steps.back(), "delivered");
  // The runtime drains the channel: nothing of the unproven packet reached it, and B never
  // counts it delivered. Sent again, the message is taken and proved.
  EXPECT_TRUE(a.received().empty());
  a.reading = true;
  EXPECT_EQ(run_until_terminal(b, reply, 400s).back(), "failed");
  const auto again = b.send(a, "over the full channel");
  steps = run_until_terminal(b, again, 60s);
  EXPECT_EQ(steps.back(), "delivered");
  EXPECT_EQ(a.received(), std::vector<std::string>{"over the full channel"});
}

// Random packets for the live links of A's delivery, download and sync sessions: real link ids
// with random types, contexts and payloads, some with a flipped byte.
class LinkNoise {
 public:
  explicit LinkNoise(uint64_t seed) : rng_(seed) {}

  void inject(LxmfManager& manager) {
    if (manager.link_delivery && manager.link_delivery->inbound_sender) {
      for (const auto& [link_id, session] : manager.link_delivery->sessions) {
        offer(*manager.link_delivery->inbound_sender, link_id);
      }
    }
    if (manager.propagation_client && manager.propagation_client->inbound && manager.propagation_client->link_id) {
      offer(*manager.propagation_client->inbound, *manager.propagation_client->link_id);
    }
    if (manager.propagation_sync && manager.propagation_sync->inbound_sender && manager.propagation_sync->link_id) {
      offer(*manager.propagation_sync->inbound_sender, *manager.propagation_sync->link_id);
    }
  }

 private:
  void offer(base::Sender<DestinationEvent>& sender, const Hash16& link_id) {
    static constexpr uint8_t kContexts[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x09,
                                            0x0A, 0x0E, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
    static constexpr wire::PacketType kTypes[] = {wire::PacketType::DATA, wire::PacketType::PROOF};
    for (int i = 0; i < 4; ++i) {
      wire::PacketHeader header;
      header.destination_type = wire::DestinationType::LINK;
      header.packet_type = kTypes[rng_() % 2];
      header.context = wire::context_from_byte(kContexts[rng_() % std::size(kContexts)]);
      header.dest_hash = link_id;
      ByteVec raw = wire::pack_packet_header(header);
      const size_t length = rng_() % 320;
      for (size_t n = 0; n < length; ++n) raw.push_back(static_cast<uint8_t>(rng_()));
      if (rng_() % 4 == 0) raw[rng_() % raw.size()] ^= static_cast<uint8_t>(1u << (rng_() % 8));
      if (rng_() % 8 == 0) raw.resize(rng_() % raw.size());
      (void)sender.try_send(transport::InboundPacket{base::Bytes(std::move(raw)), 0});
    }
  }

  std::mt19937_64 rng_;
};

TEST_F(LxmfTickLineTest, MutatedPacketsOnDeliveryDownloadAndSyncLinksAreDroppedWhileTheTickRuns) {
  for (const uint64_t seed : {38u, 3838u}) {
    LinkNoise noise(seed);
    // A download and a sync towards a node that never answers, so their links stay open.
    Hash16 node{};
    node.fill(static_cast<uint8_t>(seed));
    a.manager.propagation_enabled = true;
    rt::restart_propagation_client(a.manager, node);
    lxmf::start_propagation_download(*a.manager.propagation_client);
    const std::string content = "through the noise " + std::to_string(seed);
    const auto hash = a.send(b, content);
    std::vector<std::string> steps;
    for (base::MonoDuration t{}; t < 120s; t += 500ms) {
      noise.inject(a.manager);
      run(500ms);
      steps = a.steps_of(hash);
      if (!steps.empty() && steps.back() == "delivered") break;
    }
    ASSERT_FALSE(steps.empty()) << seed;
    EXPECT_EQ(steps.back(), "delivered") << seed;
    EXPECT_FALSE(contains(steps, "failed") || contains(steps, "rejected")) << seed;
    EXPECT_EQ(b.received(), std::vector<std::string>{content}) << seed;
    EXPECT_TRUE(a.manager.downloaded_encrypted.empty()) << seed;
  }
}

// N, an Offline Inbox node beside T: its lxmf.propagation link manager takes deposits, which
// the test hands to N's store as the hosted node will.
class LxmfTickOfflineInboxTest : public LxmfTickLineTest {
 protected:
  LxmfTickOfflineInboxTest() {
    auto [tx, rx] = base::channel<DestinationEvent>(256);
    nn.send(transport::cmd::RegisterDestination{"lxmf.propagation", dest_n, tx});
    auto links = ls::LinkManager::create(nn.inbox(), std::move(rx), identity_n, "lxmf.propagation", std::nullopt,
                                         net.clock());
    // N's node keeps each deposit at once; the test hands it to N's store later.
    auto [arrived_tx, arrived_rx] = base::channel<ls::ReceivedLinkData>(64);
    auto [arrived_resource_tx, arrived_resource_rx] = base::channel<ls::ReceivedResource>(64);
    links.link_data_tx = std::move(arrived_tx);
    links.resource_tx = std::move(arrived_resource_tx);
    n_task = base::spawn(net.executor(), ls::run_link_manager(std::move(links), net.timers()), "propagation links");
    n_owners[0] = base::spawn(net.executor(), keep_and_pass_on(std::move(arrived_rx), deposits.first, shutdown),
                              "deposit owner");
    n_owners[1] = base::spawn(net.executor(),
                              keep_and_pass_on(std::move(arrived_resource_rx), deposit_resources.first, shutdown),
                              "deposit resource owner");
    identity::Destination destination = identity::Destination::create(identity_n, "lxmf.propagation");
    nn.send_packet(*identity::destination_announce(destination, identity_n, false, std::nullopt, net.now()));
    net.advance(2s);
    auto& manager = a.manager;
    manager.propagation_enabled = true;
    manager.router.outbound_propagation_node = dest_n;
    manager.known_identities[base::to_hex(dest_n)] = identity_n.public_key();
    lxmf::record_outbound_stamp_cost(manager.router.outbound_stamp_costs, dest_n, 0, net.now());
  }

  // The transfers N took, stored in N's store.
  std::vector<base::ByteVec> store_deposits() {
    std::vector<base::ByteVec> out;
    while (auto item = deposits.second.try_recv()) out.push_back(item->data);
    while (auto item = deposit_resources.second.try_recv()) out.push_back(item->data);
    for (const auto& transfer : out) {
      auto decoded = base::DecodedValue::parse(transfer);
      if (!decoded) continue;
      const msgpack::object& items = decoded->root().via.array.ptr[1];
      for (uint32_t i = 0; i < items.via.array.size; ++i) {
        stored.push_back(lxmf::store_propagated_message(store, base::string_or_binary_bytes(items.via.array.ptr[i])));
      }
    }
    return out;
  }

  Node& nn = [this]() -> Node& {
    Node& node = net.add_node("n");
    net.connect(node, nt);
    return node;
  }();
  identity::Identity identity_n = identity::identity_generate();
  Hash16 dest_n = identity::destination_hash("lxmf.propagation", identity_n.hash());
  std::pair<base::Sender<ls::ReceivedLinkData>, base::Receiver<ls::ReceivedLinkData>> deposits =
      base::channel<ls::ReceivedLinkData>(64);
  std::pair<base::Sender<ls::ReceivedResource>, base::Receiver<ls::ReceivedResource>> deposit_resources =
      base::channel<ls::ReceivedResource>(64);
  lxmf::PropagationNode store = lxmf::new_in_memory_propagation_node({}, dest_n);
  std::vector<lxmf::StoreResult> stored;
  base::TaskHandle n_task;
  base::TaskHandle n_owners[2];
};

TEST_F(LxmfTickOfflineInboxTest, AnAutomaticSendToAnAbsentPeerIsDepositedAtTheInboxAfter45Seconds) {
  tb.pause();  // B is gone
  auto m = rt::build_lxmf_message(a.manager, base::to_hex(b.dest), "while you were out", "", rt::kMethodDirect, {});
  ASSERT_TRUE(m);
  rt::track_direct_send(a.manager, *m, rt::kMethodAutomatic);
  lxmf::queue_outbound_message(a.manager.router, *m);
  const base::Hash32 hash = *m->hash;
  const auto steps = run_until_terminal(a, hash, 120s);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "link_establishing");
  EXPECT_TRUE(contains(steps, "propagating"));
  EXPECT_EQ(steps.back(), "propagated");
  EXPECT_EQ(a.manager.deposit_successes, std::vector<base::Hash16>{dest_n});
  EXPECT_TRUE(a.manager.propagated_in_flight.empty());
  // The deposit went no sooner than the 45 s window allowed.
  EXPECT_GE(net.now() - m->timestamp, 45.0);

  const auto transfers = store_deposits();
  ASSERT_EQ(transfers.size(), 1u);
  const auto& wrapper = transfers[0];
  ASSERT_GT(wrapper.size(), 16u);
  EXPECT_EQ(wrapper[0], 0x92);
  EXPECT_EQ(wrapper[1], 0xCB);
  EXPECT_EQ(wrapper[10], 0x91);
  const size_t header = wrapper[11] == 0xC4 ? 2 : 3;  // bin 8 or bin 16 with its length
  const base::ByteVec data(wrapper.begin() + 11 + static_cast<ptrdiff_t>(header), wrapper.end());
  EXPECT_TRUE(std::equal(b.dest.begin(), b.dest.end(), data.begin()));
  EXPECT_EQ((base::ByteVec{data.end() - 32, data.end()}), base::ByteVec(32, 0));
  EXPECT_EQ(stored, std::vector<lxmf::StoreResult>{lxmf::StoreResult::Accepted});
}

}  // namespace
}  // namespace rns::harness::lxmf_tick_test
