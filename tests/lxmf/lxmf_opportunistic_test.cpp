// Opportunistic LXMF delivery over the in-process line A - T - B, T forwarding: B announces
// its delivery destination with a stamp cost, A's router stamps and queues a message and sends
// it as one encrypted packet with a receipt, B opens and checks it and proves the packet, and
// only B's proof resolves A's receipt.

#include <gtest/gtest.h>

#include <chrono>

#include "base/msgpack/reader.hpp"
#include "lxmf-core/delivery/opportunistic.hpp"
#include "lxmf-core/handlers.hpp"
#include "lxmf-core/router.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/ratchet.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace lxmf_opportunistic_test {
namespace {

using namespace std::chrono_literals;
using transport::DeliveryProof;
using transport::InboundPacket;

constexpr uint8_t kStampCost = 8;

// Element 1 of delivery app data: the stamp cost, when announced.
std::optional<uint8_t> announced_stamp_cost(const ByteVec& app_data) {
  auto decoded = base::DecodedValue::parse(app_data);
  if (!decoded || decoded->root().type != msgpack::type::ARRAY || decoded->root().via.array.size < 2) return {};
  const msgpack::object& cost = decoded->root().via.array.ptr[1];
  if (cost.type != msgpack::type::POSITIVE_INTEGER || cost.via.u64 > 255) return {};
  return static_cast<uint8_t>(cost.via.u64);
}

// What A learnt from B's announce.
struct Recipient {
  identity::Identity identity;
  std::optional<crypto::Key32> ratchet;
};

class LxmfOpportunisticTest : public ::testing::Test {
 protected:
  // B announces lxmf.delivery with its stamp cost and a ratchet; A records cost and key.
  Recipient learn_recipient() {
    auto announces = a.watch_announces("lxmf.delivery");
    lxmf::DeliveryAnnounceInputs inputs{.delivery_destination_hash = dest_b.hash(),
                                        .display_name = ByteVec{'B'},
                                        .stamp_cost_enabled = true,
                                        .inbound_stamp_cost = kStampCost,
                                        .ratchets = &ratchets_b};
    auto packet = lxmf::build_delivery_announce(*dest_b.identity, inputs, false, [] {}, *net.clock());
    EXPECT_TRUE(packet) << packet.error().message();
    b.send_packet(*packet);
    net.advance(2s);
    for (auto& heard : take_queued(announces)) {
      if (heard.destination_hash != dest_b.hash() || !heard.app_data) continue;
      auto cost = announced_stamp_cost(*heard.app_data);
      EXPECT_EQ(cost, kStampCost);
      if (cost) lxmf::record_outbound_stamp_cost(router.outbound_stamp_costs, heard.destination_hash, *cost, net.now());
      EXPECT_TRUE(heard.ratchet);
      return Recipient{*identity::identity_from_public_key(heard.public_key), heard.ratchet};
    }
    ADD_FAILURE() << "B's announce did not reach A";
    return Recipient{identity::identity_generate(), std::nullopt};
  }

  // A signs a message for B and queues it; the stamp is made inline.
  lxmf::LxmfMessage queue_message() {
    auto message = lxmf::new_lxmf_message(dest_b.hash(), dest_a.hash(), "hello", "from A over T",
                                          lxmf::DeliveryMethod::Opportunistic);
    EXPECT_TRUE(lxmf::sign_lxmf_message(message, *identity::clone_signing_key(*dest_a.identity)));
    lxmf::queue_outbound_message(router, message);
    EXPECT_EQ(router.pending_outbound.size(), 1u);
    if (router.pending_outbound.empty()) return message;
    lxmf::LxmfMessage queued = std::move(router.pending_outbound.front());
    router.pending_outbound.clear();
    return queued;
  }

  // B's acceptance: decrypt, unpack, signature by A, stamp at B's cost. Nothing when any fails.
  std::optional<lxmf::LxmfMessage> open_at_b(const base::Bytes& raw) {
    auto plain = identity::identity_decrypt(*dest_b.identity, payload_of(raw), ratchets_b.ratchets);
    if (!plain) return std::nullopt;
    ByteVec packed(dest_b.hash().begin(), dest_b.hash().end());
    base::append(packed, *plain);
    auto message = lxmf::unpack_lxmf_message(packed);
    if (!message) return std::nullopt;
    auto stampless = lxmf::strip_stamp_from_payload(*message->received_payload);
    if (!stampless || !message->stamp) return std::nullopt;
    ByteVec signed_data(message->destination_hash.begin(), message->destination_hash.end());
    base::append(signed_data, message->source_hash);
    base::append(signed_data, *stampless);
    base::append(signed_data, *message->hash);
    if (!crypto::ed25519_verify(dest_a.identity->ed25519_public(), signed_data, *message->signature)) return {};
    const ByteVec workblock = lxmf::stamp_workblock(*message->hash, lxmf::kMessageStampRounds);
    if (!lxmf::stamp_valid(workblock, *message->stamp, kStampCost)) return std::nullopt;
    return std::move(*message);
  }

  // B's proof of a received packet: its full hash signed, addressed to the hash's front.
  ByteVec implicit_proof(const base::Bytes& raw) {
    const Hash32 hash = hash_of(raw);
    wire::PacketHeader header;
    header.packet_type = wire::PacketType::PROOF;
    header.dest_hash = truncated_hash_of(raw);
    ByteVec proof = wire::pack_packet_header(header);
    base::append(proof, *identity::identity_sign(*dest_b.identity, hash));
    return proof;
  }

  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b");
  Connection& at = net.connect(a, t);
  Connection& tb = net.connect(t, b);
  Endpoint& dest_a = a.add_destination("lxmf.delivery");
  Endpoint& dest_b = b.add_destination("lxmf.delivery");
  identity::RatchetRing ratchets_b;
  lxmf::LxmfRouter router = lxmf::new_lxmf_router({}, *net.clock());
};

TEST_F(LxmfOpportunisticTest, StampedMessageCrossesTAndOnlyAnIntactOneIsProven) {
  router.stamps_in_background = false;
  lxmf::set_outbound_sender(router, a.inbox());
  const Recipient recipient = learn_recipient();
  struct Case {
    std::string name;
    bool flip_ciphertext;
  };
  for (const Case& c : {Case{"intact", false}, Case{"flipped ciphertext byte", true}}) {
    SCOPED_TRACE(c.name);
    const lxmf::LxmfMessage message = queue_message();
    ASSERT_TRUE(message.stamp);
    EXPECT_EQ(message.stamp_cost, kStampCost);
    EXPECT_EQ(message.method, lxmf::DeliveryMethod::Opportunistic);

    auto packet = lxmf::build_opportunistic_packet(message, recipient.identity, recipient.ratchet);
    ASSERT_TRUE(packet) << packet.error().message();
    if (c.flip_ciphertext) {
      packet->raw[packet->raw.size() / 2] ^= 0x01;
      packet->packet_hash = hash_of(packet->raw);  // the receipt waits for this packet as sent
    }
    ASSERT_TRUE(lxmf::send_opportunistic_packet(router, message, *packet));
    net.settle();

    auto received = dest_b.take<InboundPacket>();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(hash_of(received[0].raw), packet->packet_hash);
    auto opened = open_at_b(received[0].raw);
    ASSERT_EQ(opened.has_value(), !c.flip_ciphertext);
    if (opened) {
      EXPECT_EQ(opened->hash, message.hash);
      EXPECT_EQ(opened->content, message.content);
      const ByteVec proof = implicit_proof(received[0].raw);
      ASSERT_EQ(proof.size(), 83u);
      crypto::Signature signature;
      std::copy(proof.begin() + 19, proof.end(), signature.begin());
      EXPECT_TRUE(crypto::ed25519_verify(dest_b.identity->ed25519_public(), packet->packet_hash, signature));
      // T saw the packet go by: a proof it makes up, empty or signed by another key, is no
      // delivery.
      ByteVec empty(proof.begin(), proof.begin() + 19);
      ByteVec other_signer = empty;
      base::append(other_signer, *identity::identity_sign(identity::identity_generate(), packet->packet_hash));
      t.send_packet(empty);
      t.send_packet(other_signer);
      net.settle();
      EXPECT_TRUE(dest_a.take<DeliveryProof>().empty());
      net.advance(500ms);
      b.send_packet(proof);
    }
    net.advance(1s);

    auto proofs = dest_a.take<DeliveryProof>();
    ASSERT_EQ(proofs.size(), c.flip_ciphertext ? 0u : 1u);
    if (!proofs.empty()) {
      const std::string id = base::to_hex(*message.hash);
      EXPECT_EQ(proofs[0].msg_id, ByteVec(id.begin(), id.end()));
      EXPECT_EQ(proofs[0].rtt, base::MonoDuration(500ms));
    }
  }
}

}  // namespace
}  // namespace lxmf_opportunistic_test
}  // namespace rns::harness
