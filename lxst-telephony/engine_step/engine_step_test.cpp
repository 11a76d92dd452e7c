#include "lxst-telephony/engine_step/engine_step.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lxst-telephony/service/service_testing.hpp"
#include "rns-link-service/link_manager/packets.hpp"

namespace lxst::telephony {
namespace {

using testing::ServiceBench;
using testing::only;
using rns::wire::PacketContext;
using rns::wire::PacketType;

LxstPacket raw_media_only() { return LxstPacket{{}, {MediaFrame{LxstCodec::Raw, {0x00, 0x01, 0x02}}}}; }
LxstPacket statuses(std::vector<CallStatus> list) {
  LxstPacket packet;
  for (CallStatus s : list) packet.signals.push_back(LxstSignal::status(s));
  return packet;
}

rns::transport::DestinationEvent inbound(base::ByteVec raw) {
  return rns::transport::InboundPacket{base::Bytes(std::move(raw)), 1};
}

// A packet of `type` and `context` addressed to `link_id`.
base::ByteVec link_packet(const Hash16& link_id, PacketType type, PacketContext context, base::ByteVec payload) {
  return rns::link_service::build_link_packet(link_id, type, context, payload);
}

// Our pending link to a callee whose destination key is `key`; the test holds the channel's sender.
struct PendingLink {
  rns::link::Link link;
  base::Sender<rns::transport::DestinationEvent> packets;
};
PendingLink add_pending(ServiceBench& bench, const rns::identity::SigningKey& key) {
  auto link = rns::link::build_link_request(Hash16{0x42, 0x43}, 1, bench.now());
  link.peer_ed25519_public = key.public_key();
  auto [tx, rx] = base::channel<rns::transport::DestinationEvent>(kCallLinkPacketCapacity);
  rns::link::Link copy = link;
  bench.service().pending_outgoing.emplace(link.link_id, OutgoingCallLink{std::move(link), std::move(rx)});
  return {std::move(copy), std::move(tx)};
}

rns::identity::SigningKey new_key() {
  base::SecretArray<32> seed;
  rns::crypto::random_fill(seed);
  return rns::identity::SigningKey(seed);
}

using Step = std::expected<std::optional<CallActivity>, StepFailure>;

TEST(EngineStepTest, OneInputPerStepInItsOrder) {
  struct Case {
    std::string name;
    std::function<void(ServiceBench&)> run;
  };
  const std::vector<Case> cases = {
      {"established is taken before data",
       [](ServiceBench& b) {
         auto caller = b.incoming_link();
         const Hash16 id = caller.responder.link_id;
         auto media = encode_lxst_packet(raw_media_only());
         ASSERT_TRUE(b.service().links.link_data_tx->try_send({*media, id, {}}));
         ASSERT_TRUE(b.service().links.link_activated_tx->try_send(id));
         Step first = poll_call_engine(b.service());
         ASSERT_TRUE(first && *first);
         EXPECT_EQ((*first)->effects, Effects{CallEffect::send_signal(id, LxstSignal::status(CallStatus::Available))});
         EXPECT_EQ((*first)->outcomes, (std::vector{LinkOutcome{LinkOutcome::SignalSent, id}}));
         Step second = poll_call_engine(b.service());
         ASSERT_TRUE(second && *second) << "media without signals passes with no call";
         EXPECT_TRUE((*second)->effects.empty());
         EXPECT_EQ((*second)->media->packet, raw_media_only());
         Step third = poll_call_engine(b.service());
         EXPECT_TRUE(third && !*third);
       }},
      {"a proof for another destination is ignored",
       [](ServiceBench& b) {
         rns::identity::SigningKey key = new_key();
         auto pending = add_pending(b, key);
         (void)pending.packets.try_send(inbound(link_packet(Hash16{0x99}, PacketType::PROOF, PacketContext::Lrproof,
                                                            base::ByteVec(99, 1))));
         Step step = poll_call_engine(b.service());
         EXPECT_TRUE(step && !*step);
         EXPECT_TRUE(b.service().pending_outgoing.contains(pending.link.link_id));
       }},
      {"a proof that fails validation removes the pending link",
       [](ServiceBench& b) {
         rns::identity::SigningKey key = new_key();
         auto pending = add_pending(b, key);
         (void)pending.packets.try_send(inbound(link_packet(pending.link.link_id, PacketType::PROOF,
                                                            PacketContext::Lrproof, base::ByteVec(99, 1))));
         Step step = poll_call_engine(b.service());
         ASSERT_FALSE(step);
         EXPECT_TRUE(step.error().error.message().starts_with("Reticulum link proof validation failed: "));
         EXPECT_TRUE(b.service().pending_outgoing.empty());
         Step next = poll_call_engine(b.service());
         EXPECT_TRUE(next && !*next);
       }},
      {"the callee's proof makes the link established and sends the RTT",
       [](ServiceBench& b) {
         rns::identity::SigningKey key = new_key();
         auto pending = add_pending(b, key);
         const Hash16 id = pending.link.link_id;
         start_outgoing_call(b.service().engine, id, Hash16{0x77}, 0x50);
         auto responder =
             rns::link::build_link_proof(pending.link.handshake_payload, key, Hash16{0x42, 0x43}, 1, b.now());
         ASSERT_TRUE(responder);
         (void)pending.packets.try_send(
             inbound(link_packet(id, PacketType::PROOF, PacketContext::Lrproof, responder->handshake_payload)));
         b.sent();
         Step step = poll_call_engine(b.service());
         ASSERT_TRUE(step && *step);
         EXPECT_TRUE((*step)->effects.empty());
         EXPECT_TRUE(b.service().core.established_outgoing.contains(id));
         const auto sent = testing::outbound_to(b.sent(), id);
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(testing::context_of(sent[0]), PacketContext::Lrrtt);
       }},
      {"a keepalive revives a stale link and ends the step",
       [](ServiceBench& b) {
         auto one = b.outgoing_link();
         auto two = b.outgoing_link();
         auto& table = b.service().core.established_outgoing;
         const Hash16 first = table.begin()->first;  // polled first
         auto& stale = table.at(first).link;
         stale.state = rns::link::LinkState::Stale;
         auto& other = first == one.pair.initiator.link_id ? two : one;
         const auto& first_sender = first == one.pair.initiator.link_id ? one.packets : two.packets;
         start_outgoing_call(b.service().engine, other.pair.initiator.link_id, Hash16{0x77}, 0x50);
         (void)first_sender.try_send(inbound(link_packet(first, PacketType::DATA, PacketContext::Keepalive, {0xFF})));
         (void)other.packets.try_send(inbound(testing::peer_packet(other.pair.responder, raw_media_only())));
         Step keepalive = poll_call_engine(b.service());
         EXPECT_TRUE(keepalive && !*keepalive);
         EXPECT_EQ(table.at(first).link.state, rns::link::LinkState::Active);
         Step media = poll_call_engine(b.service());
         ASSERT_TRUE(media && *media) << "the other link's packet waits for the next step";
         EXPECT_EQ((*media)->media->link_id, other.pair.initiator.link_id);
       }},
      {"another context is ignored",
       [](ServiceBench& b) {
         auto ours = b.outgoing_link();
         (void)ours.packets.try_send(inbound(testing::peer_packet(ours.pair.responder, raw_media_only(), PacketContext::Request)));
         Step step = poll_call_engine(b.service());
         EXPECT_TRUE(step && !*step);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceBench bench;
    c.run(bench);
  }
}

TEST(EngineStepTest, LinkEffectsStopAtTheFirstFailure) {
  ServiceBench bench;
  rns::identity::SigningKey key = new_key();
  auto pending = add_pending(bench, key);
  auto caller = bench.incoming_link();
  const Hash16 id = caller.responder.link_id;
  bench.sent();
  auto closed = run_link_effects(bench.service(), {CallEffect::on_link(CallEffect::Kind::CloseLink, pending.link.link_id)});
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, std::vector{LinkOutcome{}});
  auto sent = bench.sent();
  EXPECT_EQ(testing::deregistered(sent), std::vector{pending.link.link_id});
  EXPECT_TRUE(testing::outbound_to(sent, pending.link.link_id).empty()) << "a pending link is closed without LINKCLOSE";

  const Effects three = {CallEffect::send_signal(id, LxstSignal::status(CallStatus::Available)),
                         CallEffect::send_signal(Hash16{0x5E}, LxstSignal::status(CallStatus::Busy)),
                         CallEffect::on_link(CallEffect::Kind::CloseLink, id)};
  auto run = run_link_effects(bench.service(), three);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "unknown LXST link");
  sent = bench.sent();
  ASSERT_EQ(testing::outbound_to(sent, id).size(), 1u) << "the first was carried out, the third not";
  EXPECT_EQ(testing::lxst_of(testing::outbound_to(sent, id)[0], caller.initiator), statuses({CallStatus::Available}));
  EXPECT_TRUE(bench.service().links.links.contains(id));
}

TEST(EngineStepTest, TickPublishesWhatCameBeforeAFailure) {
  ServiceBench bench;
  bench.tick();
  bench.events();
  auto caller = bench.incoming_link();
  const Hash16 id = caller.responder.link_id;
  ASSERT_TRUE(bench.service().links.link_activated_tx->try_send(id));
  ASSERT_TRUE(bench.service().links.link_data_tx->try_send({{0x81, 0x00, 0x91, 0x04}, Hash16{0x5E}, {}}));
  bench.tick();
  const auto events = bench.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<CallActivity>(events[0])) << "the caller's link was answered";
  EXPECT_EQ(std::get<ServiceError>(events[1]).message, "unknown LXST link");
  EXPECT_EQ(std::get<event::CallStateChanged>(events[2]).snapshot.pending_links, 1u);
}

TEST(EngineStepTest, CallEndedIsPublishedWhenClosingTheLinkFails) {
  ServiceBench bench({}, std::nullopt, 4);
  bench.tick();
  auto ours = bench.outgoing_link();
  const Hash16 id = ours.pair.initiator.link_id;
  start_outgoing_call(bench.service().engine, id, Hash16{0x77}, 0x50);
  bench.events();
  bench.sent();
  while (bench.transport().try_send(rns::transport::cmd::Tick{})) {
  }
  // Busy, then a signal the ended call cannot take: the end still counts and is told.
  ASSERT_TRUE(ours.packets.try_send(
      inbound(testing::peer_packet(ours.pair.responder, statuses({CallStatus::Busy, CallStatus::Ringing})))));
  bench.tick();
  const auto events = bench.events();
  EXPECT_EQ(testing::error_texts(events), std::vector<std::string>{"Reticulum transport queue is full"});
  const auto ended = only<event::CallEnded>(events);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, 0u);
  EXPECT_EQ(only<event::CallStateChanged>(events).back().snapshot.status, -1);
}

TEST(EngineStepTest, BusyThenRingingInOnePacketClosesTheLink) {
  ServiceBench bench;
  bench.tick();
  auto ours = bench.outgoing_link();
  const Hash16 id = ours.pair.initiator.link_id;
  start_outgoing_call(bench.service().engine, id, Hash16{0x77}, 0x50);
  bench.events();
  bench.sent();
  ASSERT_TRUE(ours.packets.try_send(
      inbound(testing::peer_packet(ours.pair.responder, statuses({CallStatus::Busy, CallStatus::Ringing})))));
  bench.tick();
  const auto events = bench.events();
  EXPECT_TRUE(testing::error_texts(events).empty());
  EXPECT_EQ(only<event::CallEnded>(events).at(0).reason, 0u);
  const auto sent = bench.sent();
  const auto to_peer = testing::outbound_to(sent, id);
  ASSERT_EQ(to_peer.size(), 1u);
  EXPECT_EQ(testing::context_of(to_peer[0]), PacketContext::LinkClose);
  EXPECT_EQ(testing::deregistered(sent), std::vector{id});
  EXPECT_TRUE(bench.service().core.established_outgoing.empty());
}

}  // namespace
}  // namespace lxst::telephony
