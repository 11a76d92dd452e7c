/*
 * Feeds hand-built proof packets to a node and checks which way each one goes: relayed along the
 * link table, resolved against a receipt, sent back along the reverse table, or offered to a local
 * channel. A test first puts its entry into the shared `state`, then calls `receive` with an
 * arrival interface, then reads the frames sent, the channel events and the log counts. Reading
 * frames or events also takes them out, so a later read shows just what came since. The clock
 * moves when a test advances it, which makes round-trip times and time-outs exact.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/inbound_testing.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-wire/receipt.hpp"

namespace rns::transport {
namespace proofs_test {

using testing::hash16;
using testing::kStart;
using testing::link_proof;
using testing::make_packet;
using testing::PacketSpec;

// Link proofs in these tests are signed by `signer`, whose public key is filed under `dest`, the
// destination that links from `add_link` name. A proof therefore verifies unless a test spoils the
// proof or that record.
class ProofsTest : public testing::InboundTest {
 protected:
  ProofsTest() {
    add(1);
    add(2);
    add(3);
    enable_transport();
    KnownDestination known;
    known.destination_hash = dest;
    known.public_key = signer.public_key();
    state.known_destinations[dest] = known;
  }

  // A relayed link from interface 1 (initiator) to interface 2 (destination, two hops away).
  LinkEntry& add_link(const Hash16& id) {
    LinkEntry entry;
    entry.destination_hash = dest;
    entry.outbound_interface = 2;
    entry.receiving_interface = 1;
    // A proof's hop count goes up by one on receipt, so a proof built with 1 hop counts as 2 and
    // matches this value, while one built with 0 does not.
    entry.remaining_hops = 2;
    entry.taken_hops = 1;
    // The reference points into the table, so a test can watch `validated` change without another
    // lookup.
    return state.link_table.insert_or_assign(id, entry).first->second;
  }

  // A proof of the packet whose truncated hash is `truncated`.
  static base::ByteVec packet_proof(const Hash16& truncated, uint8_t fill, uint8_t hops = 0) {
    PacketSpec spec;
    spec.type = wire::PacketType::PROOF;
    spec.dest = truncated;
    spec.hops = hops;
    // As long as a bare signature but not one: enough for a receipt filed without a recipient key,
    // where the content is not checked.
    spec.payload = base::ByteVec(64, fill);
    return make_packet(spec);
  }

  identity::Identity signer = identity::identity_generate();
  Hash16 dest = hash16(0xD2);
};

TEST_F(ProofsTest, ValidLinkProofIsRelayedOnceAndValidatesTheLink) {
  for (bool signalling : {false, true}) {
    SCOPED_TRACE(signalling ? "99 bytes" : "96 bytes");
    // Each round needs its own link id, or the second would meet a link already validated by the
    // first.
    const Hash16 link_id = hash16(signalling ? 0x1E : 0x1D);
    const LinkEntry& entry = add_link(link_id);
    const base::ByteVec proof = link_proof(signer, link_id, signalling, 1);
    receive(proof, 2);
    // The proof came in on 2, the link's outbound side, and leaves on 1, towards the initiator.
    auto frames = sent(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][1], 2);
    // Past the two leading bytes the frame must be unchanged, since the initiator checks the
    // signature over the same content.
    EXPECT_EQ(base::ByteVec(frames[0].begin() + 2, frames[0].end()), base::ByteVec(proof.begin() + 2, proof.end()));
    EXPECT_TRUE(entry.validated);
    EXPECT_EQ(state.known_destinations.at(dest).last_used, kStart);

    // The same bytes again: the first copy has claimed the link, so this one is dropped rather
    // than relayed twice.
    receive(proof, 2);
    EXPECT_TRUE(sent(1).empty());
  }
  EXPECT_EQ(logs.count("link proof (LRPROOF) routed via link table"), 2u);
  EXPECT_EQ(logs.count("duplicate LRPROOF dropped after link-table claim"), 2u);
}

TEST_F(ProofsTest, LinkProofsFailingTheChecksAreDropped) {
  // Counting up the first byte until the check refuses the key gives 32 bytes that are no valid
  // Ed25519 key, without relying on a fixed bad value.
  Key32 off_curve{};
  while (crypto::ed25519_public_key_valid(off_curve)) ++off_curve[0];
  struct Case {
    const char* name;
    // Runs after the proof is built and signed, so it can spoil either the packet or what the node
    // knows of the destination.
    std::function<void(base::ByteVec&, TransportState&)> spoil;
    const char* event;
  };
  // The signature case flips a bit at offset 24: 19 bytes of header, then five bytes into the
  // payload, which begins with the signature.
  const Case cases[] = {
      {"97-byte payload", [](base::ByteVec& proof, TransportState&) { proof.push_back(0); },
       "malformed link request proof length, not transporting"},
      {"destination never heard of", [this](base::ByteVec&, TransportState& s) { s.known_destinations.erase(dest); },
       "link request proof has no known destination identity, not transporting"},
      {"known destination without key",
       [this](base::ByteVec&, TransportState& s) { s.known_destinations[dest].public_key.reset(); },
       "link request proof has no known destination identity, not transporting"},
      {"known key off the curve",
       [&](base::ByteVec&, TransportState& s) {
         // The Ed25519 half of the public key starts at byte 32; the half before it stays as it
         // was.
         std::copy(off_curve.begin(), off_curve.end(), s.known_destinations[dest].public_key->begin() + 32);
       },
       "link request proof destination identity is invalid, not transporting"},
      {"signature by someone else", [](base::ByteVec& proof, TransportState&) { proof[19 + 5] ^= 0x10; },
       "invalid link request proof signature, not transporting"},
  };
  uint8_t n = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hash16 link_id = hash16(++n);
    const LinkEntry& entry = add_link(link_id);
    // A channel under the link id shows that a proof failing these checks is not offered locally
    // either, unlike one that merely strays from the link's path.
    auto pending = register_destination(link_id);
    base::ByteVec proof = link_proof(signer, link_id, false, 1);
    c.spoil(proof, state);
    // A fresh capture per case keeps the counts apart, as two of the cases expect the same event.
    base::log::Capture capture;
    receive(proof, 2);
    EXPECT_EQ(capture.count(c.event), 1u);
    EXPECT_TRUE(sent(1).empty());
    EXPECT_FALSE(entry.validated);
    EXPECT_TRUE(events(pending).empty());
    // Restores the key for the next case; `operator[]` also creates the record again after the
    // case that erased it.
    state.known_destinations[dest].public_key = signer.public_key();
  }
}

TEST_F(ProofsTest, LinkProofOffTheLinksPathIsOfferedToAPendingLocalLink) {
  struct Case {
    const char* name;
    uint64_t arrives_on;
    uint8_t received_hops;
    const char* event;
  };
  // Each case breaks one condition alone: 0 hops count as 1 instead of 2 on the right interface,
  // then the right hop count arrives on interface 3 instead of 2.
  const Case cases[] = {{"hop count differs", 2, 0, "link proof hop mismatch, not transporting"},
                        {"wrong interface", 3, 1, "link proof received on wrong interface, not transporting"}};
  uint8_t n = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hash16 link_id = hash16(++n);
    add_link(link_id);
    auto pending = register_destination(link_id);
    const base::ByteVec proof = link_proof(signer, link_id, false, c.received_hops);
    receive(proof, c.arrives_on);
    EXPECT_EQ(logs.count(c.event), 1u);
    EXPECT_TRUE(sent(1).empty());
    auto offered = events(pending);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(std::get<InboundPacket>(offered[0]).interface_id, c.arrives_on);
    // The proof's hash is remembered although the proof was not relayed.
    EXPECT_TRUE(state.packet_hashlist.contains(wire::packet_hash(proof, wire::HeaderType::Header1)));
  }
}

TEST_F(ProofsTest, ReceiptIsResolvedAndEveryChannelHearsOfTheDelivery) {
  const Hash32 packet_hash = testing::hash32(0x99);
  Hash16 truncated;
  // Receipts are filed under the first 16 bytes of the packet hash, which is also the destination
  // a proof is addressed to.
  std::copy_n(packet_hash.begin(), 16, truncated.begin());
  bool called = false;
  wire::PacketReceipt receipt = wire::make_receipt(packet_hash, clock->now_mono(), std::chrono::seconds(30));
  // Reads the status inside the callback, so the receipt must be marked delivered before the
  // callback runs.
  receipt.delivery_callback = [&](wire::PacketReceipt& r) { called = r.status == wire::ReceiptStatus::Delivered; };
  state.receipts.insert_or_assign(truncated, std::move(receipt), base::ByteVec{0xAB, 0xCD});
  // A matching reverse entry gives the proof a second possible way, to show that the receipt takes
  // precedence.
  state.reverse_table.insert_or_assign(truncated, ReverseEntry{1, 2, kStart, 1});
  auto first = register_destination(hash16(0x01));
  auto second = register_destination(hash16(0x02));
  auto full = register_destination(hash16(0x03), 1);
  // Fills the one place in this channel, so the delivery event cannot be queued there and must be
  // counted as dropped without keeping it from the other two.
  ASSERT_TRUE(state.destination_channels.at(hash16(0x03)).try_send(ReceiverSignal{}));

  clock->advance_seconds(2);
  receive(packet_proof(truncated, 1), 2);

  EXPECT_TRUE(called);
  EXPECT_TRUE(state.receipts.empty());
  for (auto* rx : {&first, &second}) {
    auto heard = events(*rx);
    ASSERT_EQ(heard.size(), 1u);
    const auto& proof = std::get<DeliveryProof>(heard[0]);
    EXPECT_EQ(proof.msg_id, (base::ByteVec{0xAB, 0xCD}));
    EXPECT_EQ(proof.rtt, std::chrono::seconds(2));
  }
  EXPECT_EQ(state.dropped_events, 1u);
  EXPECT_EQ(logs.count("failed to deliver DeliveryProof; sender will not receive confirmation"), 1u);
  EXPECT_TRUE(sent(1).empty());  // resolved here, not routed on
  EXPECT_TRUE(state.reverse_table.contains(truncated));
}

TEST_F(ProofsTest, ReceiptWithoutMessageIdResolvesQuietly) {
  const Hash16 truncated = hash16(0x98);
  // Without a message id there is nothing to report to the channels, yet the receipt must still
  // go.
  state.receipts.insert_or_assign(truncated, wire::make_receipt(testing::hash32(0x98), clock->now_mono(), std::nullopt));
  auto channel = register_destination(hash16(0x01));
  receive(packet_proof(truncated, 1), 2);
  EXPECT_TRUE(state.receipts.empty());
  EXPECT_TRUE(events(channel).empty());
}

// A receipt filed with the recipient's key, as the opportunistic sender files one.
class KeyedReceiptTest : public ProofsTest {
 protected:
  KeyedReceiptTest() {
    std::copy_n(packet_hash.begin(), truncated.size(), truncated.begin());
    // Files the receipt through the actor's message handler instead of the table, so the path that
    // carries the recipient key is tested as well.
    handle_message(state, keyed_receipt());
    state.reverse_table.insert_or_assign(truncated, ReverseEntry{1, 2, kStart, 1});
  }

  // Builds a new message at each call because the key sits in a `unique_ptr` and the message
  // cannot be copied.
  cmd::RegisterReceipt keyed_receipt() const {
    return {base::ByteVec{0x42}, std::chrono::seconds(15), truncated, packet_hash,
            std::make_unique<const crypto::Key32>(recipient.ed25519_public())};
  }
  base::ByteVec proof_with(base::ByteVec payload) const {
    PacketSpec spec;
    spec.type = wire::PacketType::PROOF;
    spec.dest = truncated;
    spec.payload = std::move(payload);
    return make_packet(spec);
  }
  static base::ByteVec signature_of(const identity::Identity& by, const Hash32& hash) {
    // The signature covers the full 32-byte hash, not the 16 bytes the receipt is filed under.
    const auto signature = identity::identity_sign(by, hash);
    return base::ByteVec(signature->begin(), signature->end());
  }
  // The explicit form is 96 bytes, the packet hash and then the signature; the implicit form is
  // the 64-byte signature alone.
  static base::ByteVec explicit_form(const Hash32& hash, const base::ByteVec& signature) {
    base::ByteVec payload(hash.begin(), hash.end());
    base::append(payload, signature);
    return payload;
  }

  static constexpr const char* kRefused = "delivery proof not made by the recipient, dropped";
  identity::Identity recipient = identity::identity_generate();
  Hash32 packet_hash = testing::hash32(0x77);
  Hash16 truncated{};
};

TEST_F(KeyedReceiptTest, OnlyAProofMadeWithTheRecipientKeyResolvesTheReceipt) {
  const base::ByteVec valid = signature_of(recipient, packet_hash);
  const base::ByteVec other_signer = signature_of(identity::identity_generate(), packet_hash);
  Hash32 other_packet = packet_hash;
  // Changing the last byte leaves the first 16 as they were, so a proof of this other packet still
  // finds the receipt and only a comparison of the full hash can refuse it.
  other_packet[31] ^= 0x01;
  base::ByteVec flipped = valid;
  flipped[10] ^= 0x01;
  struct Case {
    const char* name;
    base::ByteVec payload;
    bool resolves;
  };
  const Case cases[] = {
      {"implicit", valid, true},
      {"explicit", explicit_form(packet_hash, valid), true},
      {"empty", {}, false},
      {"implicit, forged", base::ByteVec(64, 0x5A), false},
      {"explicit, forged", explicit_form(packet_hash, base::ByteVec(64, 0x5A)), false},
      {"implicit, one bit flipped", flipped, false},
      {"implicit, truncated", base::ByteVec(valid.begin(), valid.end() - 1), false},
      {"explicit, truncated", base::ByteVec(valid.begin() + 1, valid.end()), false},
      {"implicit, a byte too many", [&] { auto p = valid; p.push_back(0); return p; }(), false},
      {"implicit, another key", other_signer, false},
      {"explicit, another key", explicit_form(packet_hash, other_signer), false},
      {"explicit, another packet signed", explicit_form(other_packet, signature_of(recipient, other_packet)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files the receipt anew each round, since a case that resolves takes it out.
    handle_message(state, keyed_receipt());
    auto channel = register_destination(hash16(0x01));
    // The log count runs on through all the cases, so each one compares against its own starting
    // value.
    const size_t refusals = logs.count(kRefused);
    receive(proof_with(c.payload), 2);
    EXPECT_EQ(state.receipts.contains(truncated), !c.resolves);
    EXPECT_EQ(events(channel).size(), c.resolves ? 1u : 0u);
    EXPECT_EQ(logs.count(kRefused) - refusals, c.resolves ? 0u : 1u);
    EXPECT_TRUE(sent(1).empty());  // a refused proof is not routed on either
    EXPECT_TRUE(state.reverse_table.contains(truncated));
  }
}

TEST_F(KeyedReceiptTest, ARefusedProofLeavesTheReceiptToTheRealProofOrItsTimeOut) {
  auto channel = register_destination(hash16(0x01));
  receive(proof_with(base::ByteVec(64, 0x5A)), 2);
  clock->advance_seconds(3);
  receive(proof_with(signature_of(recipient, packet_hash)), 2);
  auto heard = events(channel);
  ASSERT_EQ(heard.size(), 1u);
  // Three seconds from the filing of the receipt: the forged proof in between did not restart the
  // measurement.
  EXPECT_EQ(std::get<DeliveryProof>(heard[0]).rtt, std::chrono::seconds(3));

  handle_message(state, keyed_receipt());
  receive(proof_with({}), 2);
  // One second past the 15 s the receipt allows, so the maintenance pass removes it, and no
  // delivery is reported.
  clock->advance_seconds(16);
  run_maintenance_pass(state);
  EXPECT_FALSE(state.receipts.contains(truncated));
  EXPECT_TRUE(events(channel).empty());
}

TEST_F(ProofsTest, ProofFollowsItsReverseEntryBack) {
  state.interfaces.at(3).role = InterfaceRole::LocalClient;
  add(4);
  // Shows in the hop count of a proof from a local client, which leaves with 6, while the others
  // go from 0 to 1.
  state.local_hops_delta = 6;
  struct Case {
    const char* name;
    bool transport;
    uint64_t arrives_on;
    uint64_t forwarded_on;  // the reverse entry's outbound interface
    std::optional<uint8_t> sent_hops;
    bool offered_locally;
    uint64_t received_on = 1;  // the reverse entry's receiving interface
  };
  // With transport off, a proof is still routed when either end of its reverse entry is a local
  // client, here interface 3: once as the side it arrives on, once as the side it goes back to.
  const Case cases[] = {
      // A proof leaves the entry for its time-out: a forgery must not take the real proof's way.
      {"on the forwarding interface", true, 2, 2, 1, false},
      {"on another interface", true, 4, 2, std::nullopt, true},
      {"without transport", false, 2, 2, std::nullopt, true},
      {"from a local client without transport", false, 3, 3, 6, false},
      {"to a local client without transport", false, 2, 2, 1, false, 3},
  };
  uint8_t n = 0x50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.transport_enabled = c.transport;
    const Hash16 truncated = hash16(++n);
    state.reverse_table.insert_or_assign(truncated, ReverseEntry{c.received_on, c.forwarded_on, kStart, 1});
    // Stands for a local link under the same hash, which is offered the proof when the reverse
    // table does not route it.
    auto local_link = register_destination(truncated);
    receive(packet_proof(truncated, n), c.arrives_on);

    auto frames = sent(c.received_on);
    ASSERT_EQ(frames.size(), c.sent_hops ? 1u : 0u);
    if (c.sent_hops) {
      EXPECT_EQ(frames[0][1], *c.sent_hops);
    }
    EXPECT_TRUE(state.reverse_table.contains(truncated));
    EXPECT_EQ(events(local_link).size(), c.offered_locally ? 1u : 0u);
  }
  // Only the second case logs this: without transport the proof arrives on the right interface and
  // is passed over for another reason.
  EXPECT_EQ(logs.count("proof arrived on wrong interface, not routing via reverse table"), 1u);
}

}  // namespace proofs_test
}  // namespace rns::transport
