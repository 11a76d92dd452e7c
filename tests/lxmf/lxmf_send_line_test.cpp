// The messenger's outbound routing over the in-process line A - T - B, T forwarding: A's LXMF
// manager sends a message as one packet through its router step, and only B's proof marks it
// delivered, even when it comes long after the send.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/routing.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/identity.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace lxmf_send_line_test {
namespace {

using namespace std::chrono_literals;
using transport::DeliveryProof;
using transport::InboundPacket;

class LxmfSendLineTest : public ::testing::Test {
 protected:
  // A proof of the packet `raw`, signed by `signer`.
  ByteVec proof_by(const base::Bytes& raw, const identity::Identity& signer) {
    wire::PacketHeader header;
    header.packet_type = wire::PacketType::PROOF;
    header.dest_hash = truncated_hash_of(raw);
    ByteVec proof = wire::pack_packet_header(header);
    base::append(proof, *identity::identity_sign(signer, hash_of(raw)));
    return proof;
  }

  // A's manager sends one message through the router step; B's copy of the packet.
  std::pair<std::string, base::Bytes> send_one(const std::string& content) {
    auto message = corvanta::runtime::build_lxmf_message(manager, base::to_hex(dest_b.hash()), content, "",
                                                         corvanta::runtime::kMethodOpportunistic, {});
    EXPECT_TRUE(message);
    const std::string id = base::to_hex(*message->hash);
    lxmf::queue_outbound_message(manager.router, std::move(*message));
    const auto steps = corvanta::runtime::run_router_outbound_step(manager, {});
    EXPECT_EQ(steps, (corvanta::runtime::StepRecords{{id, "sent"}}));
    net.settle();
    auto received = dest_b.take<InboundPacket>();
    EXPECT_EQ(received.size(), 1u);
    return {id, received.empty() ? base::Bytes() : received[0].raw};
  }

  TestNetwork net;
  Node& a = net.add_node("a");
  Node& t = net.add_node("t", {.transport_enabled = true});
  Node& b = net.add_node("b");
  Connection& at = net.connect(a, t);
  Connection& tb = net.connect(t, b);
  Endpoint& dest_a = a.add_destination("lxmf.delivery");
  Endpoint& dest_b = b.add_destination("lxmf.delivery");
  corvanta::runtime::LxmfManager manager = [this] {
    auto m = corvanta::runtime::new_lxmf_manager(identity::clone_identity(*dest_a.identity), "/nonexistent/.corvanta",
                                                 lxmf::new_lxmf_router({}, *net.clock()), net.clock());
    lxmf::set_outbound_sender(m.router, a.inbox());
    m.known_identities[base::to_hex(dest_b.hash())] = dest_b.identity->public_key();
    return m;
  }();
};

TEST_F(LxmfSendLineTest, OnlyTheRecipientsProofMarksTheMessageEvenAHundredSecondsLater) {
  struct Case {
    const char* name;
    bool recipient_signs;
  };
  b.announce(dest_b);  // T learns the way to B
  net.advance(2s);
  for (const Case c : {Case{"B's proof", true}, Case{"proof signed by another key", false}}) {
    SCOPED_TRACE(c.name);
    auto [id, raw] = send_one(std::string("to B: ") + c.name);
    ASSERT_FALSE(raw.empty());
    net.advance(100s);  // far past the old 15 s receipt
    const auto other = identity::identity_generate();
    if (c.recipient_signs) {
      b.send_packet(proof_by(raw, *dest_b.identity));
    } else {
      t.send_packet(proof_by(raw, other));
    }
    net.advance(1s);
    auto proofs = dest_a.take<DeliveryProof>();
    ASSERT_EQ(proofs.size(), c.recipient_signs ? 1u : 0u);
    if (!proofs.empty()) {
      EXPECT_EQ(proofs[0].msg_id, ByteVec(id.begin(), id.end()));
    }
  }
}

}  // namespace
}  // namespace lxmf_send_line_test
}  // namespace rns::harness
