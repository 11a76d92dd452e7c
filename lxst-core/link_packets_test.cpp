/*
 * Exercises the step from call effects to sealed link packets, and the telephony announce, without
 * a running transport. The fixture joins two active link ends in memory and stands a bounded
 * channel in for the transport's inbox. A test applies an effect or seals a payload on one end,
 * drains the channel, then opens the packet with the other end's key or hands it to the peer's
 * link handler. Error texts are compared in full, so the prefixes added on the way out are part of
 * what is checked.
 */
#include "lxst-core/link_packets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/sync/channel.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/software_signer.hpp"
#include "rns-link/link_testing.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-wire/packet.hpp"

namespace lxst {
namespace {

using rns::link::Link;
using rns::link::LinkState;
using rns::transport::TransportCommand;

// The packets queued for the transport, in order.
std::vector<rns::transport::OutboundPacket> drain_outbound(base::Receiver<TransportCommand>& inbox) {
  // Stops at the first failed receive, so an idle inbox gives an empty vector rather than a wait.
  // A command other than Outbound would make std::get throw and fail the test. Draining also
  // empties the inbox, so a later check in the same test sees just the newer packets.
  std::vector<rns::transport::OutboundPacket> packets;
  while (auto command = inbox.try_recv()) packets.push_back(std::get<rns::transport::cmd::Outbound>(*command).packet);
  return packets;
}

// What the peer's end of the link reads from a sealed DATA packet.
base::ByteVec open_on(const Link& peer, base::ByteSpan raw) {
  // The header travels in the clear and has to be skipped before decrypting. The key is
  // dereferenced unchecked, so the peer must still hold one, which a link that has been closed
  // does not.
  return *rns::link::link_decrypt(*peer.derived_key, raw.subspan(rns::wire::kHeader1Size));
}

class LinkPackets : public ::testing::Test {
 protected:
  // Declared ahead of the pair because members are initialised in order and the pair reads this
  // clock. It stands still unless a test moves it, which the announce test relies on.
  base::ManualClock clock;
  rns::link::testing::ActivePair pair = rns::link::testing::active_pair(clock.now_mono());
  // Room for eight commands. A test that queues more without draining would get the queue-full
  // error instead of the result it looks for.
  std::pair<base::Sender<TransportCommand>, base::Receiver<TransportCommand>> inbox =
      base::channel<TransportCommand>(8);
  rns::identity::Identity identity = rns::identity::identity_generate();
};

TEST_F(LinkPackets, SealsForThePeersKeyBehindALinkDataHeader) {
  const base::ByteVec plaintext = *encode_lxst_packet({{LxstSignal::status(CallStatus::Ringing)}, {}});
  auto sealed = seal_lxst_packet(pair.initiator, plaintext);
  ASSERT_TRUE(sealed) << sealed.error().message();
  // The first 19 bytes are two leading bytes, the 16-byte link id in the destination field, and a
  // zero context byte. The rest is ciphertext and can't be compared as text.
  EXPECT_EQ(base::to_hex(base::ByteSpan(sealed->raw).first(19)),
            "0c00" + base::to_hex(pair.initiator.link_id) + "00");
  EXPECT_EQ(sealed->link_id, pair.initiator.link_id);
  EXPECT_EQ(sealed->packet_hash, rns::wire::packet_hash(sealed->raw, rns::wire::HeaderType::Header1));
  EXPECT_EQ(open_on(pair.responder, sealed->raw), plaintext);

  // Tries both sides of the size limit: 431 bytes must seal and still fit the link MTU once header
  // and encryption are added, while 432 must be refused.
  const base::ByteVec at_mdu(pair.initiator.mdu, 0x5A);
  auto full = seal_lxst_packet(pair.initiator, at_mdu);
  ASSERT_TRUE(full);
  EXPECT_EQ(open_on(pair.responder, full->raw), at_mdu);
  EXPECT_LE(full->raw.size(), size_t{rns::link::kLinkMtu});
  const base::ByteVec over(pair.initiator.mdu + 1, 0x5A);
  auto refused = seal_lxst_packet(pair.initiator, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "LXST payload length 432 exceeds link MDU 431");
}

TEST_F(LinkPackets, OnlyAnActiveLinkSeals) {
  // Building a proof from another end's request leaves a link halfway through its handshake, which
  // is the nearest state to active that must still be refused.
  Link requested = rns::link::build_link_request(base::Hash16{0x42}, 1, clock.now_mono());
  Link handshaking = *rns::link::build_link_proof(requested.handshake_payload, pair.destination_key,
                                                 base::Hash16{0x42}, 1, clock.now_mono());
  ASSERT_EQ(handshaking.state, LinkState::Handshake);
  auto refused = seal_lxst_packet(handshaking, base::ByteVec{0x80});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Reticulum link is not active: Handshake");

  // Through the engine's effect the same refusal carries both prefixes.
  pair.initiator.state = LinkState::Stale;
  // The link still has its keys here, so the refusal comes from the state alone.
  auto effect = apply_link_effect(inbox.first, pair.initiator, identity,
                                  CallEffect::send_signal(pair.initiator.link_id, LxstSignal::status(CallStatus::Ringing)));
  ASSERT_FALSE(effect);
  EXPECT_EQ(effect.error().message(), "LXST Reticulum boundary error: Reticulum link is not active: Stale");
  EXPECT_TRUE(drain_outbound(inbox.second).empty());
}

TEST_F(LinkPackets, SignalEffectsReachThePeerInOrder) {
  for (CallStatus status : {CallStatus::Available, CallStatus::Ringing}) {
    ASSERT_TRUE(apply_link_effect(inbox.first, pair.responder, identity,
                                  CallEffect::send_signal(pair.responder.link_id, LxstSignal::status(status))));
  }
  // This effect is accepted but puts nothing on the wire, which is why two packets are expected
  // below after three effects.
  ASSERT_TRUE(apply_link_effect(inbox.first, pair.responder, identity,
                                CallEffect::on_link(CallEffect::Kind::ProfileSelected, pair.responder.link_id)));
  const auto packets = drain_outbound(inbox.second);
  ASSERT_EQ(packets.size(), 2u);
  // The wire codes for Available and Ringing, in the order they were applied. A swapped or lost
  // packet fails the comparison by index.
  const uint8_t expected[] = {3, 4};
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].destination_hash, pair.responder.link_id);
    auto packet = decode_lxst_packet(open_on(pair.initiator, packets[i].raw.span()));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->signals, (std::vector<LxstSignal>{{LxstSignal::Kind::Status, expected[i]}}));
  }
}

TEST_F(LinkPackets, IdentificationIsMadeOnlyByTheLinksInitiator) {
  // The responder's link is active and has keys, so its role is the sole reason for this refusal.
  auto refused = apply_link_effect(inbox.first, pair.responder, identity,
                                   CallEffect::on_link(CallEffect::Kind::IdentifyOnLink, pair.responder.link_id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Reticulum link operation failed: encryption failed");
  EXPECT_TRUE(drain_outbound(inbox.second).empty());

  // A software identity and one whose key sits behind a signer both identify; the peer's link
  // layer accepts the proof and learns the key.
  auto signer = rns::identity::SoftwareSigner::generate();
  // This identity is built from a public key and a signer, so its signatures have to be asked of
  // the signer, which can refuse.
  const rns::identity::Identity hardware = *rns::identity::identity_with_external_signer(signer->public_key(), signer);
  for (const rns::identity::Identity* who : std::initializer_list<const rns::identity::Identity*>{&identity, &hardware}) {
    ASSERT_TRUE(apply_link_effect(inbox.first, pair.initiator, *who,
                                  CallEffect::on_link(CallEffect::Kind::IdentifyOnLink, pair.initiator.link_id)));
    // Drained inside the loop so that the size check counts the packet of this identity alone.
    const auto packets = drain_outbound(inbox.second);
    ASSERT_EQ(packets.size(), 1u);
    const base::ByteSpan raw = packets[0].raw.span();
    // The last header byte is the context, which tells the peer that the payload is an
    // identification.
    EXPECT_EQ(raw[rns::wire::kHeader1Size - 1], 0xFB);
    auto learned = rns::link::handle_link_identify(pair.responder, raw.subspan(rns::wire::kHeader1Size));
    ASSERT_TRUE(learned);
    EXPECT_EQ(*learned, who->public_key());
  }
  // A signer that declines gives the same text as the wrong role above, so the message alone does
  // not tell a caller which of the two happened.
  signer->set_refusing(true);
  auto declined = apply_link_effect(inbox.first, pair.initiator, hardware,
                                    CallEffect::on_link(CallEffect::Kind::IdentifyOnLink, pair.initiator.link_id));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message(), "Reticulum link operation failed: encryption failed");
}

TEST_F(LinkPackets, ClosingSendsTheCloseOnlyWhenTheLinkHasKeys) {
  // A link that has only been requested shares no key with a peer yet. Closing it must succeed and
  // change the state, but there is nothing to seal a close with.
  Link pending = rns::link::build_link_request(base::Hash16{0x42}, 1, clock.now_mono());
  ASSERT_TRUE(apply_link_effect(inbox.first, pending, identity, CallEffect::on_link(CallEffect::Kind::CloseLink, pending.link_id)));
  EXPECT_EQ(pending.state, LinkState::Closed);
  EXPECT_TRUE(drain_outbound(inbox.second).empty());

  ASSERT_TRUE(apply_link_effect(inbox.first, pair.initiator, identity,
                                CallEffect::on_link(CallEffect::Kind::CloseLink, pair.initiator.link_id)));
  EXPECT_EQ(pair.initiator.state, LinkState::Closed);
  // Closing drops the key, so the close packet has to be sealed before that happens. The peer
  // accepting it below shows that it was.
  EXPECT_FALSE(pair.initiator.derived_key);
  auto packets = drain_outbound(inbox.second);
  ASSERT_EQ(packets.size(), 1u);
  const base::ByteSpan raw = packets[0].raw.span();
  EXPECT_EQ(raw[rns::wire::kHeader1Size - 1], 0xFC);
  EXPECT_TRUE(rns::link::handle_link_close(pair.responder, raw.subspan(rns::wire::kHeader1Size)));
  EXPECT_EQ(pair.responder.state, LinkState::Closed);

  // A closed link is not closed again.
  ASSERT_TRUE(apply_link_effect(inbox.first, pair.initiator, identity,
                                CallEffect::on_link(CallEffect::Kind::CloseLink, pair.initiator.link_id)));
  // The repeated close reports success and queues nothing, so callers may close without first
  // checking the state.
  EXPECT_TRUE(drain_outbound(inbox.second).empty());
}

TEST_F(LinkPackets, AFullOrClosedInboxRefusesWithoutWaiting) {
  // A single slot makes the second send meet a full queue.
  auto [tx, rx] = base::channel<TransportCommand>(1);
  ASSERT_TRUE(send_link_packet(tx, pair.initiator.link_id, rns::wire::PacketContext::Lrrtt, base::ByteVec{1}));
  auto full = send_link_packet(tx, pair.initiator.link_id, rns::wire::PacketContext::Lrrtt, base::ByteVec{1});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Reticulum transport queue is full");
  // The same full queue reads differently through an effect: the boundary prefix is added and the
  // queue is named as the outbound one.
  auto signal = apply_link_effect(tx, pair.initiator, identity,
                                  CallEffect::send_signal(pair.initiator.link_id, LxstSignal::status(CallStatus::Busy)));
  ASSERT_FALSE(signal);
  EXPECT_EQ(signal.error().message(), "LXST Reticulum boundary error: Reticulum outbound queue is full");
  { auto gone = std::move(rx); }
  // Moving the receiver into the block above destroyed it, which closes the channel. The first
  // packet was not taken out, yet the error is now closed rather than full.
  auto closed = send_link_packet(tx, pair.initiator.link_id, rns::wire::PacketContext::Lrrtt, base::ByteVec{1});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Reticulum transport queue is closed");
  signal = apply_link_effect(tx, pair.initiator, identity,
                             CallEffect::send_signal(pair.initiator.link_id, LxstSignal::status(CallStatus::Busy)));
  EXPECT_EQ(signal.error().message(), "LXST Reticulum boundary error: Reticulum outbound queue is closed");
}

TEST_F(LinkPackets, TheTelephonyAnnounceValidates) {
  auto signer = rns::identity::SoftwareSigner::generate();
  const rns::identity::Identity hardware = *rns::identity::identity_with_external_signer(signer->public_key(), signer);
  for (const rns::identity::Identity* who : std::initializer_list<const rns::identity::Identity*>{&identity, &hardware}) {
    TelephonyState state{*who, inbox.first, telephony_destination_hash(who->hash()), &clock};
    // Announced twice at one clock reading, so that the two packets can be compared byte by byte
    // below.
    ASSERT_TRUE(announce_telephony(state));
    ASSERT_TRUE(announce_telephony(state));
    const auto packets = drain_outbound(inbox.second);
    ASSERT_EQ(packets.size(), 2u);
    for (const auto& packet : packets) {
      const base::ByteSpan raw = packet.raw.span();
      // 167 is 19 bytes of header, 64 of public key, 10 of name hash, 10 of random and time bytes,
      // and 64 of signature. Nothing is left over for application data.
      ASSERT_EQ(raw.size(), 167u);
      EXPECT_EQ(packet.destination_hash, state.destination_hash);
      auto header = rns::wire::parse_packet_header(raw);
      ASSERT_TRUE(header);
      EXPECT_EQ(raw[0], 0x01);
      EXPECT_EQ(header->header.dest_hash, state.destination_hash);
      auto announce = rns::identity::unpack_announce(raw.subspan(header->header_len), header->header.context_flag);
      ASSERT_TRUE(announce);
      auto announced = rns::identity::validate_announce(*announce, header->header.dest_hash);
      ASSERT_TRUE(announced) << announced.error().message();
      EXPECT_TRUE(rns::identity::check_announce_destination(*announce, header->header.dest_hash, *announced, std::nullopt));
      EXPECT_EQ(announce->name_hash, rns::crypto::name_hash("lxst.telephony"));
      EXPECT_EQ(rns::identity::announce_emission_time(*announce), 1'700'000'000u);
    }
    // Same second: only the five random bytes (after key and name hash) differ, and the signature.
    const base::ByteSpan a = packets[0].raw.span(), b = packets[1].raw.span();
    // The random part starts at 19 + 64 + 10 = 93. Bytes 93 to 97 must differ between the
    // announces, and bytes 98 to 102 carry the emission time and must match.
    const size_t random_at = 19 + 64 + 10;
    EXPECT_EQ(base::to_hex(a.first(random_at)), base::to_hex(b.first(random_at)));
    EXPECT_NE(base::to_hex(a.subspan(random_at, 5)), base::to_hex(b.subspan(random_at, 5)));
    EXPECT_EQ(base::to_hex(a.subspan(random_at + 5, 5)), base::to_hex(b.subspan(random_at + 5, 5)));
  }
  signer->set_refusing(true);
  TelephonyState state{hardware, inbox.first, telephony_destination_hash(hardware.hash()), &clock};
  auto refused = announce_telephony(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "local identity does not contain a signing key");
  // The signer is still refusing at this point, so the changed message shows that removal is
  // reported ahead of refusal.
  signer->set_removed(true);
  refused = announce_telephony(state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the security key was removed");
}

}  // namespace
}  // namespace lxst
