// Link traffic a peer controls, in any order and any shape: the service answers with errors or
// nothing, and after every tick its call and its link tables still agree.

#include <gtest/gtest.h>

#include <random>

#include "lxst-telephony/engine_step/engine_step.hpp"
#include "lxst-telephony/service/service_testing.hpp"
#include "rns-link-service/link_manager/packets.hpp"

namespace lxst::telephony {
namespace {

using testing::ServiceBench;
using rns::wire::PacketContext;
using rns::wire::PacketType;

rns::transport::DestinationEvent pi_inbound(base::ByteVec raw) {
  return rns::transport::InboundPacket{base::Bytes(std::move(raw)), 1};
}

base::ByteVec pi_random_bytes(std::mt19937& rng, size_t max) {
  base::ByteVec out(std::uniform_int_distribution<size_t>(0, max)(rng));
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

LxstPacket pi_random_signals(std::mt19937& rng) {
  LxstPacket packet;
  const size_t count = std::uniform_int_distribution<size_t>(1, 4)(rng);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t kind = rng() % 3;
    if (kind == 0) packet.signals.push_back(LxstSignal::status(static_cast<CallStatus>(rng() % 7)));
    if (kind == 1) packet.signals.push_back(LxstSignal{LxstSignal::Kind::PreferredProfile, static_cast<uint32_t>(0x10u * (1 + rng() % 8))});
    if (kind == 2) packet.signals.push_back(LxstSignal::other(rng()));
  }
  return packet;
}

// Whether the call and the link tables agree.
void pi_expect_agreement(TelephonyService& s) {
  for (const Hash16& id : s.engine.pending_links) EXPECT_TRUE(s.engine.call_links.contains(id));
  if (!s.engine.call) return;
  const Hash16& id = s.engine.call->link_id;
  EXPECT_TRUE(s.engine.call_links.contains(id));
  EXPECT_FALSE(s.engine.pending_links.contains(id));
  const bool held = s.links.links.contains(id) || s.core.established_outgoing.contains(id) || s.pending_outgoing.contains(id);
  EXPECT_TRUE(held) << "the call's link is in no table";
}

TEST(PeerInputTest, RandomLinkTrafficKeepsTheCallAndTheLinksInAgreement) {
  size_t rang_total = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    ServiceBench bench;
    bench.tick();
    std::vector<rns::link::testing::ActivePair> callers;
    for (int i = 0; i < 3; ++i) {
      callers.push_back(bench.incoming_link());
      ASSERT_TRUE(bench.service().links.link_activated_tx->try_send(callers.back().responder.link_id));
    }
    auto ours = bench.outgoing_link();
    const Hash16 ours_id = ours.pair.initiator.link_id;
    // Half the runs start with a call of ours, half leave the line to the callers.
    if (seed % 2 == 1) start_outgoing_call(bench.service().engine, ours_id, Hash16{0x77}, 0x50);
    bench.tick();
    size_t rang = 0;
    for (int round = 0; round < 150; ++round) {
      auto& caller = callers[rng() % callers.size()];
      const Hash16 id = caller.responder.link_id;
      auto& links = bench.service().links;
      switch (rng() % 9) {
        case 0:
          (void)links.peer_identified_tx->try_send({id, Hash16{static_cast<uint8_t>(rng() % 4)}});
          break;
        case 1:
          (void)links.link_data_tx->try_send({pi_random_bytes(rng, 40), id, {}});
          break;
        case 2:
          (void)links.link_data_tx->try_send({*encode_lxst_packet(pi_random_signals(rng)), id, {}});
          break;
        case 3:
          if (links.links.erase(id) > 0) (void)links.link_closed_tx->try_send(id);
          break;
        case 4:
          (void)ours.packets.try_send(pi_inbound(testing::peer_packet(ours.pair.responder, pi_random_signals(rng))));
          break;
        case 5: {
          // LINKCLOSE with a wrong id, a keepalive, garbage, a packet for an unknown link.
          const uint32_t which = rng() % 4;
          base::ByteVec raw =
              which == 0 ? rns::link_service::build_link_packet(ours_id, PacketType::DATA, PacketContext::LinkClose,
                                                                 *rns::link::link_encrypt(*ours.pair.responder.derived_key, Hash16{0x01}))
              : which == 1 ? rns::link_service::build_link_packet(ours_id, PacketType::DATA, PacketContext::Keepalive, base::ByteVec{0xFF})
              : which == 2 ? pi_random_bytes(rng, 30)
                           : rns::link_service::build_link_packet(Hash16{0xAB}, PacketType::DATA, PacketContext::None,
                                                                  pi_random_bytes(rng, 60));
          (void)ours.packets.try_send(pi_inbound(std::move(raw)));
          break;
        }
        case 6:
          bench.command(command::Answer{});
          break;
        case 7: {
          // A forged proof for a pending link of ours.
          auto link = rns::link::build_link_request(Hash16{0x42}, 1, bench.now());
          link.peer_ed25519_public = rns::crypto::Key32{};
          const Hash16 pending_id = link.link_id;
          auto [tx, rx] = base::channel<rns::transport::DestinationEvent>(4);
          bench.service().pending_outgoing.emplace(pending_id, OutgoingCallLink{std::move(link), std::move(rx)});
          (void)tx.try_send(pi_inbound(rns::link_service::build_link_packet(pending_id, PacketType::PROOF,
                                                                          PacketContext::Lrproof, pi_random_bytes(rng, 120))));
          break;
        }
        default:
          bench.command(rng() % 2 ? TelephonyCommand(command::SwitchProfile{static_cast<uint32_t>(0x10u * (1 + rng() % 8))})
                                  : TelephonyCommand(command::SetBusy{rng() % 3 == 0}));
          break;
      }
      if (rng() % 2) {
        bench.tick();
        pi_expect_agreement(bench.service());
        const auto events = bench.events();
        for (const auto& error : testing::only<ServiceError>(events)) EXPECT_FALSE(error.message.empty());
        rang += testing::only<event::IncomingCall>(events).size();
        bench.sent();
      }
    }
    if (seed % 2 == 0) rang_total += rang;
  }
  EXPECT_GT(rang_total, 0u) << "callers got through the free line";
}

TEST(PeerInputTest, PacketWithTenThousandSignalsIsHandledInOneTick) {
  ServiceBench bench;
  bench.tick();
  auto ours = bench.outgoing_link();
  start_outgoing_call(bench.service().engine, ours.pair.initiator.link_id, Hash16{0x77}, 0x50);
  LxstPacket flood;
  flood.signals.assign(10000, LxstSignal::other(9));
  flood.signals.push_back(LxstSignal::status(CallStatus::Rejected));
  flood.signals.push_back(LxstSignal::status(CallStatus::Ringing));
  auto plaintext = encode_lxst_packet(flood);
  ASSERT_TRUE(plaintext);
  auto token = rns::link::link_encrypt(*ours.pair.responder.derived_key, *plaintext);
  ASSERT_TRUE(token);
  (void)ours.packets.try_send(pi_inbound(
      rns::link_service::build_link_packet(ours.pair.initiator.link_id, PacketType::DATA, PacketContext::None, *token)));
  bench.events();
  bench.tick();
  const auto events = bench.events();
  const auto ended = testing::only<event::CallEnded>(events);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, 1u);
  EXPECT_FALSE(bench.service().engine.call);
}

}  // namespace
}  // namespace lxst::telephony
