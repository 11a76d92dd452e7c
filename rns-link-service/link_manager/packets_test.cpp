/*
 * Drives a link manager from outside: a test-side initiator link shares keys with the manager's
 * responder link, hand-built packets go in through the rig, and the results are read from the
 * transport commands, the owner channels and the captured log. Reading the sent packets empties
 * them, so each check sees only what was sent since the last one. Proofs of stored data take two
 * steps in these tests: firing the ticket, then letting the manager send what has been reported. A
 * derived fixture repeats the setup for sequenced channel messages.
 */
#include "rns-link-service/link_manager/packets.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "rns-link-service/link_manager/channel.hpp"
#include "rns-link-service/link_manager/events.hpp"
#include "rns-link-service/link_manager/stored_proofs.hpp"
#include "rns-link-service/link_manager/testing.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-protocol/channel.hpp"

namespace rns::link_service::link_manager_packets_test {
namespace {

using link::LinkState;
using lm_testing::lm_packet;
using lm_testing::ManagerRig;
using wire::PacketContext;
using wire::PacketType;

// Each test starts with an established link: initiator is the peer's end and entry() the manager's
// end of the same link. The log level is process-wide, so the destructor puts the environment's
// levels back for later tests.
class LinkManagerPacketsTest : public ::testing::Test {
 protected:
  LinkManagerPacketsTest() {
    // Trace is needed because the message about a keepalive ignored on the initiator side is
    // logged at that level.
    base::log::set_level("rns_runtime::link_manager", base::log::Level::trace);
    initiator = lm_testing::establish_link(rig);
    // Throws away what the handshake sent, so that tests can count packets from zero.
    rig.sent();
  }
  ~LinkManagerPacketsTest() override { base::log::load_env_levels(); }

  // Looks the link up anew on each call, and at() throws once it has been removed, so this is only
  // for tests whose link is still there.
  LinkEntry& entry() { return rig.manager.links.at(initiator.link_id); }
  // Encrypts with the initiator's derived key, which the manager's end shares, so the manager can
  // decrypt the result like real peer traffic.
  ByteVec encrypted(PacketContext context, ByteSpan plaintext, PacketType type = PacketType::DATA) {
    auto token = link::link_encrypt(*initiator.derived_key, plaintext);
    return lm_packet(initiator.link_id, type, context, *token);
  }

  ManagerRig rig;
  link::Link initiator;
  // Members are built before the constructor body runs, so the capture is already listening while
  // the link is established.
  base::log::Capture logs;
};

TEST_F(LinkManagerPacketsTest, ShortAndForeignPacketsAreLoggedAndDropped) {
  auto [raw_tx, raw_rx] = base::channel<base::Bytes>(4);
  rig.manager.raw_packet_tx = raw_tx;
  // Ten bytes are fewer than the 19 of the smallest header, so this packet fails in the parser and
  // does not reach the raw channel.
  rig.receive(ByteVec(10, 0x00));
  // A well-formed header with a destination no link has: 19 + 5 = 24 bytes, which must arrive at
  // the raw channel whole, header included.
  const ByteVec foreign = lm_packet(Hash16{0x42}, PacketType::DATA, PacketContext::None, ByteVec(5, 1));
  rig.receive(foreign);
  EXPECT_EQ(logs.count("link_manager: packet header parse failed"), 1u);
  // The length and the parser's message are fields of the record, not part of the counted message,
  // so the full text is searched for both.
  bool named = false;
  for (const auto& r : logs.records()) {
    named |= r.text.find("raw packet too short: 10 bytes (minimum 19)") != std::string::npos &&
             r.text.find("raw_len=10") != std::string::npos;
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(logs.count("link_manager: non-link packet forwarded to application (raw)"), 1u);
  EXPECT_EQ(raw_rx.try_recv().value(), base::Bytes(foreign));
  EXPECT_TRUE(rig.sent().empty());
}

TEST_F(LinkManagerPacketsTest, KeepaliveRequestGetsOneReplyThatDoesNotCountAsOutbound) {
  // A copy, not a reference, so the counters can be compared after the packet has changed the
  // link.
  const auto before = entry().link;
  const uint8_t request = 0xFF;
  rig.receive(lm_packet(initiator.link_id, PacketType::DATA, PacketContext::Keepalive, ByteSpan(&request, 1)));
  auto packets = rig.sent_packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], base::Bytes(lm_packet(initiator.link_id, PacketType::DATA, PacketContext::Keepalive,
                                              ByteVec{0xFE})));
  EXPECT_EQ(entry().link.tx_bytes, before.tx_bytes + 1);
  EXPECT_EQ(entry().link.tx_packets, before.tx_packets + 1);
  EXPECT_EQ(entry().link.last_outbound, before.last_outbound);

  // Turning the manager's end into an initiator reaches the other branch without a second
  // handshake.
  entry().link.initiator = true;
  rig.receive(lm_packet(initiator.link_id, PacketType::DATA, PacketContext::Keepalive, ByteSpan(&request, 1)));
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(logs.count("ignoring keepalive request on initiator side"), 1u);
}

// The 48 zero bytes are no valid RTT payload. That no failure is logged shows the state check
// comes before any attempt to decrypt.
TEST_F(LinkManagerPacketsTest, RttOnAnActiveLinkIsIgnoredButCounted) {
  const uint64_t rx = entry().link.rx_packets;
  rig.receive(lm_packet(initiator.link_id, PacketType::DATA, PacketContext::Lrrtt, ByteVec(48, 0)));
  EXPECT_EQ(entry().link.rx_packets, rx + 1);
  EXPECT_EQ(logs.count("LRRTT processing failed"), 0u);
}

// Stands outside the fixture because it needs a link still in Handshake: request_link stops short
// of the RTT packet, which the test then sends with a chosen hop count. 3 must become 4, and 255
// must stay 255.
TEST(LinkManagerRttTest, HopsCountTheLastHopAndStopAt255) {
  for (uint8_t hops : {uint8_t{3}, uint8_t{255}}) {
    ManagerRig rig;
    link::Link initiator = lm_testing::request_link(rig);
    // The manager's answer to the request is the link proof. The initiator validates it without
    // its 19-byte header and gets the RTT payload in return.
    auto proof = rig.sent_packets().at(0);
    auto rtt = link::validate_link_proof(initiator, proof.span().subspan(19), rig.identity.ed25519_public(),
                                         rig.clock->now_mono());
    rig.receive(lm_packet(initiator.link_id, PacketType::DATA, PacketContext::Lrrtt, *rtt, hops));
    EXPECT_EQ(rig.manager.links.at(initiator.link_id).link.hops, hops == 255 ? 255 : hops + 1);
  }
}

// The proofs among sent packets: how many, and whether one proves `raw` under the
// destination's key.
struct ProofsSent {
  // Counts every PROOF packet, including those that prove some other packet, so a surplus proof
  // shows up even when proves_raw is true.
  size_t count = 0;
  bool proves_raw = false;
};

// Recomputes the hash of raw and checks each proof against it: after the 19-byte header come 32
// bytes of hash and 64 of signature. A proof with another hash is counted but not verified, and
// the signature must hold under the destination's key, since the manager is the responder.
ProofsSent proofs_in(const std::vector<base::Bytes>& packets, ByteSpan raw, const identity::Identity& signer) {
  ProofsSent sent;
  const Hash32 hash = wire::packet_hash(raw, wire::HeaderType::Header1);
  for (const auto& packet : packets) {
    const wire::PacketHeader header = wire::parse_packet_header(packet.span())->header;
    if (header.packet_type != PacketType::PROOF) continue;
    ++sent.count;
    EXPECT_EQ(header.context, PacketContext::LinkProof);
    const ByteSpan proof = packet.span().subspan(19);
    if (!std::equal(hash.begin(), hash.end(), proof.begin())) continue;
    crypto::Signature signature{};
    std::copy_n(proof.begin() + 32, 64, signature.begin());
    sent.proves_raw |= crypto::ed25519_verify(signer.ed25519_public(), hash, signature).has_value();
  }
  return sent;
}

// The three contexts all end in the dispatcher's fallback. LinkProof is the telling one: with
// packet type DATA it must be read as data and not as a proof.
TEST_F(LinkManagerPacketsTest, DataIsDeliveredAndProvenOnceStoredWhateverItsContext) {
  auto [data_tx, data_rx] = base::channel<ReceivedLinkData>(4);
  rig.manager.link_data_tx = data_tx;
  for (PacketContext context : {PacketContext::None, PacketContext::LinkProof, PacketContext::Command}) {
    SCOPED_TRACE(wire::debug_name(context));
    const ByteVec raw = encrypted(context, ByteVec{1, 2, 3});
    rig.receive(raw);
    auto item = data_rx.try_recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, (ByteVec{1, 2, 3}));
    EXPECT_EQ(item->link_id, initiator.link_id);
    EXPECT_TRUE(rig.sent_packets().empty()) << "nothing is stored yet";
    // Firing only reports the data as stored. The packet leaves in the next line, when the manager
    // works through the reports.
    item->proof.fire();
    send_stored_proofs(rig.manager);
    const ProofsSent sent = proofs_in(rig.sent_packets(), raw, rig.identity);
    EXPECT_EQ(sent.count, 1u);
    EXPECT_TRUE(sent.proves_raw);
  }
}

// Ten packets sit in the owner's channel: none is proven. The owner then stores the even ones
// and loses the odd ones (a kill before their rows are written): only the stored are proven.
TEST_F(LinkManagerPacketsTest, OnlyDataTheOwnerStoredIsProven) {
  auto [data_tx, data_rx] = base::channel<ReceivedLinkData>(16);
  rig.manager.link_data_tx = data_tx;
  std::vector<ByteVec> raws;
  for (uint8_t i = 0; i < 10; ++i) {
    raws.push_back(encrypted(PacketContext::None, ByteVec{i}));
    rig.receive(raws.back());
  }
  // No ticket has been fired yet, so this pass finds nothing to prove.
  send_stored_proofs(rig.manager);
  EXPECT_TRUE(rig.sent_packets().empty());
  for (uint8_t i = 0; i < 10; ++i) {
    auto item = data_rx.try_recv();
    ASSERT_TRUE(item);
    ASSERT_EQ(item->data, ByteVec{i});
    // An odd item's ticket is destroyed unfired when item goes out of scope, which stands for data
    // lost before it was stored.
    if (i % 2 == 0) item->proof.fire();
  }
  EXPECT_TRUE(rig.sent_packets().empty()) << "the manager sends proofs from its own loop";
  send_stored_proofs(rig.manager);
  const auto packets = rig.sent_packets();
  for (uint8_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(int{i});
    const ProofsSent sent = proofs_in(packets, raws[i], rig.identity);
    // All packets are scanned for each i, so the count is 5 every time (items 0, 2, 4, 6 and 8);
    // only proves_raw changes with i.
    EXPECT_EQ(sent.count, 5u);
    EXPECT_EQ(sent.proves_raw, i % 2 == 0);
  }
}

// A ticket may outlive its link. Firing it then has to end in a log entry, because there is no
// link left to send the proof on.
TEST_F(LinkManagerPacketsTest, AStoredReportForALinkThatWentAwayProvesNothing) {
  auto [data_tx, data_rx] = base::channel<ReceivedLinkData>(4);
  rig.manager.link_data_tx = data_tx;
  rig.receive(encrypted(PacketContext::None, ByteVec{1}));
  auto item = data_rx.try_recv();
  ASSERT_TRUE(item);
  remove_link(rig.manager, initiator.link_id, link::LinkCloseReason::DestinationClosed, false);
  // Clears what removing the link sent, so the final check sees only what the fired ticket causes.
  rig.sent();
  item->proof.fire();
  send_stored_proofs(rig.manager);
  EXPECT_TRUE(rig.sent_packets().empty());
  EXPECT_EQ(logs.count("stored data not proven — its link is gone"), 1u);
}

// Each ticket out holds a slot of the manager's proof channel: past the bound, data is left
// unproven and undelivered, as for a full owner, until a ticket is fired or dropped.
TEST_F(LinkManagerPacketsTest, TicketsOutAreBoundedAndASlotFreesWhenOneIsDropped) {
  // Eight places more than there are proof slots, so the owner's channel never fills and the proof
  // slots alone set the limit.
  auto [data_tx, data_rx] = base::channel<ReceivedLinkData>(kMaxOutstandingProofs + 8);
  rig.manager.link_data_tx = data_tx;
  // The <= sends one packet more than the bound; that last one is refused and accounts for the
  // single log entry below.
  for (size_t i = 0; i <= kMaxOutstandingProofs; ++i) rig.receive(encrypted(PacketContext::None, ByteVec{1}));
  EXPECT_EQ(data_tx.len(), kMaxOutstandingProofs);
  EXPECT_EQ(logs.count("link data left unproven — owner channel full or closed"), 1u);
  { auto dropped = data_rx.try_recv(); }
  const ByteVec raw = encrypted(PacketContext::None, ByteVec{2});
  rig.receive(raw);
  // The dropped item took the length down by one and the new packet filled the place, so the count
  // is back at the bound.
  EXPECT_EQ(data_tx.len(), kMaxOutstandingProofs);
  rig.sent();
  send_stored_proofs(rig.manager);
  EXPECT_TRUE(rig.sent_packets().empty()) << "a dropped ticket proves nothing";
}

// The fixture sets no link_data_tx, so the proof goes out during receive, with no ticket and no
// call to send_stored_proofs.
TEST_F(LinkManagerPacketsTest, DataForAManagerWithoutADataOwnerIsProvenAtOnce) {
  const ByteVec raw = encrypted(PacketContext::None, ByteVec{5});
  rig.receive(raw);
  const ProofsSent sent = proofs_in(rig.sent_packets(), raw, rig.identity);
  EXPECT_EQ(sent.count, 1u);
  EXPECT_TRUE(sent.proves_raw);
}

TEST_F(LinkManagerPacketsTest, DataForAFullOrClosedOwnerIsNeitherDeliveredNorProven) {
  // With a capacity of 1 the first packet fills the channel and the second finds no room. The
  // third meets a channel whose receiver is gone, which must end the same way.
  auto [data_tx, data_rx] = base::channel<ReceivedLinkData>(1);
  rig.manager.link_data_tx = data_tx;
  rig.receive(encrypted(PacketContext::None, ByteVec{1}));
  rig.sent();
  rig.receive(encrypted(PacketContext::None, ByteVec{2}));
  EXPECT_TRUE(rig.sent().empty());
  auto first = data_rx.try_recv();
  EXPECT_EQ(first.value().data, ByteVec{1});
  EXPECT_FALSE(data_rx.try_recv());
  { auto closed = std::move(data_rx); }
  rig.receive(encrypted(PacketContext::None, ByteVec{3}));
  send_stored_proofs(rig.manager);
  EXPECT_TRUE(rig.sent().empty());
}

TEST_F(LinkManagerPacketsTest, DataTheOwnerDeclinesIsNeitherDeliveredNorProven) {
  auto [data_tx, data_rx] = base::channel<ReceivedLinkData>(4);
  rig.manager.link_data_tx = data_tx;
  bool open = false;
  // Captures open by reference, so changing the variable later changes the gate's answer without
  // installing a new one.
  rig.manager.inbound_gate = [&open] { return open; };
  rig.sent();
  rig.receive(encrypted(PacketContext::None, ByteVec{1}));
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_FALSE(data_rx.try_recv());
  // The gate is asked per packet: opened, the next one goes through and is proven once stored.
  open = true;
  rig.receive(encrypted(PacketContext::None, ByteVec{2}));
  auto item = data_rx.try_recv();
  EXPECT_EQ(item.value().data, ByteVec{2});
  item->proof.fire();
  send_stored_proofs(rig.manager);
  EXPECT_EQ(rig.sent().size(), 1u);
}

// Here the manager is the one receiving proofs. The initiator signs with its own link key, and a
// proof reaches the owner only when its length and signature both hold.
TEST_F(LinkManagerPacketsTest, ProofsAreCheckedAndHandedToTheOwner) {
  auto [proof_tx, proof_rx] = base::channel<LinkPacketProven>(4);
  rig.manager.packet_proof_tx = proof_tx;
  const Hash32 hash{7};
  auto good = link::link_prove_packet(initiator, hash);
  ByteVec bad = *good;
  // Byte 40 lies in the signature, which fills bytes 32 to 95. The hash stays intact, so the case
  // fails on the signature and not on an unknown hash.
  bad[40] ^= 1;
  struct Case {
    const char* name;
    ByteVec payload;
    PacketContext context;
    // Null marks a proof that must be accepted; otherwise this is the log message expected with
    // the refusal.
    const char* warning;
  };
  const Case cases[] = {
      {"short", ByteVec(good->begin(), good->begin() + 95), PacketContext::None, "short link packet proof ignored"},
      {"forged", bad, PacketContext::None, "invalid link packet proof ignored"},
      {"valid", *good, PacketContext::None, nullptr},
      {"valid with LinkProof", *good, PacketContext::LinkProof, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so a warning from an earlier case is not counted again.
    base::log::Capture case_logs;
    rig.receive(lm_packet(initiator.link_id, PacketType::PROOF, c.context, c.payload));
    if (c.warning) {
      EXPECT_EQ(case_logs.count(c.warning), 1u);
      EXPECT_FALSE(proof_rx.try_recv());
    } else {
      EXPECT_EQ(proof_rx.try_recv().value().packet_hash, hash);
    }
  }
}

// The peer identity is newly generated and separate from the link's own keys. The second packet,
// 40 filler bytes, must be refused with a warning.
TEST_F(LinkManagerPacketsTest, IdentificationIsRecordedAndReported) {
  auto [identified_tx, identified_rx] = base::channel<PeerIdentified>(4);
  rig.manager.peer_identified_tx = identified_tx;
  const identity::Identity peer = identity::identity_generate();
  auto token = link::link_identify(initiator, peer.public_key(), *peer.signing_key());
  rig.receive(lm_packet(initiator.link_id, PacketType::DATA, PacketContext::LinkIdentify, *token));
  EXPECT_EQ(identified_rx.try_recv().value().identity_hash, peer.hash());
  EXPECT_EQ(rig.manager.identified_links.at(peer.hash()), initiator.link_id);
  rig.receive(lm_packet(initiator.link_id, PacketType::DATA, PacketContext::LinkIdentify, ByteVec(40, 1)));
  EXPECT_EQ(logs.count("link identification failed"), 1u);
}

TEST_F(LinkManagerPacketsTest, CloseFromThePeerRemovesTheLinkWithoutAnswer) {
  auto payload = link::link_close_payload(initiator);
  rig.receive(lm_packet(initiator.link_id, PacketType::DATA, PacketContext::LinkClose, *payload));
  EXPECT_TRUE(rig.manager.links.empty());
  auto commands = rig.sent();
  // The one command is the deregistration of the link's destination, so no close packet went back
  // to the peer.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<transport::cmd::DeregisterDestination>(commands[0]));
}

class LinkManagerChannelTest : public LinkManagerPacketsTest {
 protected:
  ByteVec channel_packet(uint16_t sequence, ByteSpan payload) {
    return encrypted(PacketContext::Channel, protocol::pack_envelope(1, sequence, payload));
  }
  // Reading the packets drains them, so each call counts the proofs since the previous call.
  size_t proofs_sent() {
    size_t n = 0;
    for (const auto& p : rig.sent_packets()) {
      n += wire::parse_packet_header(p.span())->header.packet_type == PacketType::PROOF;
    }
    return n;
  }
};

// The steps build on each other and must run in order. Sequence 0 takes one of two places; 2 waits
// for 1. When 1 arrives it would release both 1 and 2, but one place is free, so it is neither
// taken nor proven. After the drain the same sequence delivers both. A repeat of 0 is proven again
// but not delivered.
TEST_F(LinkManagerChannelTest, OwnerRoomDecidesWhatIsTakenAndProven) {
  auto [tx, rx] = base::channel<ReceivedChannelMessage>(2);
  rig.manager.channel_message_tx = tx;
  struct Step {
    const char* name;
    uint16_t sequence;
    bool drain_first;
    size_t proofs;
    size_t delivered;
  };
  const Step steps[] = {
      {"in order", 0, false, 1, 1},
      {"out of order is buffered and proven", 2, false, 1, 0},
      {"the gap needs two places, one is free", 1, false, 0, 0},
      {"after draining the gap delivers both", 1, true, 1, 2},
      {"an old duplicate is proven again", 0, false, 1, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.drain_first) {
      while (rx.try_recv()) {
      }
    }
    // Measured after any drain, so the difference below is what this step alone delivered.
    const size_t queued = tx.len();
    rig.receive(channel_packet(s.sequence, ByteVec{static_cast<uint8_t>(s.sequence)}));
    EXPECT_EQ(proofs_sent(), s.proofs);
    EXPECT_EQ(tx.len() - queued, s.delivered);
  }
}

// Inbound traffic turns Stale back to Active before the channel checks the state, so the first
// packet is accepted and proven. Handshake is not lifted that way, and the second packet is
// refused.
TEST_F(LinkManagerChannelTest, ChannelPacketsNeedAnActiveLink) {
  entry().link.state = LinkState::Stale;
  rig.receive(channel_packet(0, ByteVec{1}));
  EXPECT_EQ(entry().link.state, LinkState::Active);
  EXPECT_EQ(proofs_sent(), 1u);
  entry().link.state = LinkState::Handshake;
  rig.receive(channel_packet(1, ByteVec{1}));
  EXPECT_EQ(logs.count("channel data received before active link"), 1u);
  EXPECT_EQ(proofs_sent(), 0u);
}

// Ten proven deliveries at an RTT of 0.5 s must take the window limits from 5 and 2 to 12 and 5;
// at 0.1 s the same ten must take them to 48 and 16.
TEST_F(LinkManagerChannelTest, DeliveryProofsGrowTheWindowByRtt) {
  struct Case {
    double rtt;
    uint64_t window_max;
    uint64_t window_min;
  };
  for (const Case& c : {Case{0.5, 12, 5}, Case{0.1, 48, 16}}) {
    SCOPED_TRACE(c.rtt);
    // Drops the channel of the previous case, so ensure_link_channel builds a new one and no
    // window growth carries over.
    entry().channel.reset();
    entry().link.rtt = std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(c.rtt));
    protocol::Channel* channel = ensure_link_channel(entry());
    channel->window = channel->window_max = 5;
    channel->window_min = 2;
    for (int i = 0; i < 10; ++i) {
      auto sent = protocol::channel_send(*channel, 1, ByteVec{1}, rig.clock->now_mono());
      ASSERT_TRUE(sent);
      // Each packet needs its own hash, here 1 to 10 in the first byte, because the hash is what
      // ties a returning proof to the tracked sequence.
      const Hash32 hash{static_cast<uint8_t>(i + 1)};
      protocol::track_channel_packet(*channel, hash, sent->sequence);
      auto proof = link::link_prove_packet(initiator, hash);
      rig.receive(lm_packet(initiator.link_id, PacketType::PROOF, PacketContext::None, *proof));
    }
    EXPECT_EQ(channel->window_max, c.window_max);
    EXPECT_EQ(channel->window_min, c.window_min);
  }
}

}  // namespace
}  // namespace rns::link_service::link_manager_packets_test
