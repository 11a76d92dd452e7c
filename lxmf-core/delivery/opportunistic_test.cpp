/*
 * Checks the build and send steps against real encryption and a real command channel. The helpers
 * supply one shared recipient and signed messages of an exact payload size, so a test can choose
 * whether a message fits a packet. The build tests parse and decrypt the packet again and compare
 * the contents with the packed message. The send test varies the state of the transport inbox and
 * then reads back what was queued.
 */
#include "lxmf-core/delivery/opportunistic.hpp"

#include <gtest/gtest.h>

#include "base/sync/channel.hpp"
#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-wire/packet.hpp"

namespace lxmf::opportunistic_test {
namespace {

using rns::transport::TransportCommand;
namespace cmd = rns::transport::cmd;

// Generated on the first call and kept for the whole run, so the destination hash, the encryption
// and the decryption all refer to the same keys.
const rns::identity::Identity& recipient() {
  static const rns::identity::Identity identity = rns::identity::identity_generate();
  return identity;
}

const Hash16& recipient_destination() {
  static const Hash16 hash = rns::identity::destination_hash("lxmf.delivery", recipient().hash());
  return hash;
}

// A signed message to the recipient whose stampless payload is `payload_size` bytes long.
LxmfMessage message_of(size_t payload_size) {
  static const auto key = *rns::identity::clone_signing_key(rns::identity::identity_generate());
  Hash16 source;
  source.fill(0x5C);
  // The payload size includes encoding around the content, so the content length is found by
  // trying 0 to 1023 characters instead of being calculated. Signing comes after the size matches,
  // since only the returned message needs it.
  for (size_t n = 0; n < 1024; ++n) {
    LxmfMessage m =
        new_lxmf_message(recipient_destination(), source, "", std::string(n, 'x'), DeliveryMethod::Opportunistic);
    if (pack_lxmf_payload(m)->size() != payload_size) continue;
    EXPECT_TRUE(sign_lxmf_message(m, key));
    return m;
  }
  // Reached when no content length gives the requested size. The failure is recorded, but the test
  // continues with a default message.
  ADD_FAILURE() << "no content gives a payload of " << payload_size;
  return {};
}

TEST(OpportunisticPacket, CarriesThePackedMessageWithoutItsDestinationForTheRecipient) {
  rns::crypto::Key32 ratchet_private;
  rns::crypto::random_fill(ratchet_private);
  const rns::crypto::Key32 ratchet_public = rns::crypto::x25519_public_from_private(ratchet_private);
  struct Case {
    std::string name;
    std::optional<rns::crypto::Key32> ratchet;
  };
  // The same checks run once with encryption to the identity key and once with the ratchet key,
  // which differ only in the key handed to the builder and to the decryption.
  for (const Case& c : {Case{"identity key", std::nullopt}, Case{"ratchet", ratchet_public}}) {
    SCOPED_TRACE(c.name);
    const LxmfMessage m = message_of(311);
    auto packet = build_opportunistic_packet(m, recipient(), c.ratchet);
    ASSERT_TRUE(packet) << packet.error().message();
    EXPECT_LE(packet->raw.size(), kPacketMtu);  // the largest Opportunistic payload fits one packet
    auto parsed = rns::wire::parse_packet_header(packet->raw);
    ASSERT_TRUE(parsed);
    // Only the destination is set, so the comparison also requires the builder's other header
    // fields to equal the defaults of PacketHeader.
    rns::wire::PacketHeader expected;
    expected.dest_hash = recipient_destination();
    EXPECT_EQ(parsed->header, expected);
    EXPECT_EQ(packet->packet_hash, rns::wire::packet_hash(packet->raw, rns::wire::HeaderType::Header1));

    // Decryption needs the private half of the ratchet. The identity key case passes an empty list
    // instead, so it can succeed only with the identity's own key.
    const std::vector<rns::crypto::Key32> ratchets = {ratchet_private};
    auto plain = rns::identity::identity_decrypt(recipient(), ByteSpan(packet->raw).subspan(parsed->header_len),
                                                 c.ratchet ? ratchets : std::vector<rns::crypto::Key32>{});
    ASSERT_TRUE(plain);
    const ByteVec packed = *pack_lxmf_message(m);
    // The first 16 bytes of the packed message are the destination hash, which the header already
    // carried.
    EXPECT_EQ(*plain, ByteVec(packed.begin() + 16, packed.end()));
  }
}

TEST(OpportunisticPacket, RefusedCases) {
  LxmfMessage unsigned_message = message_of(40);
  // Removing the signature after signing makes packing fail, so the refusal comes from the first
  // step of the build, and its text is passed on unchanged.
  unsigned_message.signature.reset();
  struct Case {
    std::string name;
    LxmfMessage message;
    OpportunisticError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unsigned", unsigned_message, OpportunisticError::Kind::PackFailed, "message not signed"},
      {"too large for a packet", message_of(400), OpportunisticError::Kind::ExceedsMtu,
       "outbound LXMF packet exceeds MTU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = build_opportunistic_packet(c.message, recipient());
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().kind, c.kind);
    EXPECT_EQ(packet.error().message(), c.text);
    if (c.kind == OpportunisticError::Kind::ExceedsMtu) {
      EXPECT_GT(packet.error().packet_length, kPacketMtu);
    }
  }
}

TEST(OpportunisticSend, HandsThePacketOverAndAsksForItsReceipt) {
  const LxmfMessage m = message_of(60);
  LxmfMessage without_hash = m;
  without_hash.hash.reset();
  const OpportunisticPacket packet = *build_opportunistic_packet(m, recipient());
  // OneSlot and Full both use a channel of capacity 1. Full has it occupied beforehand, so the
  // packet itself is refused; OneSlot lets the packet in and refuses only the receipt.
  enum class Inbox { None, Open, OneSlot, Full, Closed };
  struct Case {
    std::string name;
    Inbox inbox;
    // Points at the message locals above, which outlive the table.
    const LxmfMessage* message;
    std::optional<std::string> error;
    size_t commands;  // taken from the inbox afterwards (a filler included)
    size_t receipt_drops;
  };
  const std::vector<Case> cases = {
      {"no transport", Inbox::None, &m, "transport unavailable", 0, 0},
      {"full inbox", Inbox::Full, &m, "transport full", 1, 0},
      {"closed inbox", Inbox::Closed, &m, "transport closed", 0, 0},
      {"packet and receipt", Inbox::Open, &m, std::nullopt, 2, 0},
      {"no room for the receipt", Inbox::OneSlot, &m, std::nullopt, 1, 1},
      {"no hash, no receipt", Inbox::Open, &without_hash, std::nullopt, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets the router's warning through, so that a dropped receipt can be counted in the captured
    // log.
    base::log::ScopedLevel level("lxmf_core::router", base::log::Level::info);
    base::log::Capture logs;
    LxmfRouter router = new_lxmf_router({});
    auto [tx, rx] = base::channel<TransportCommand>(c.inbox == Inbox::Open ? 4 : 1);
    // The Tick takes the only slot and is the one command found afterwards in this case.
    if (c.inbox == Inbox::Full) {
      ASSERT_TRUE(tx.try_send(cmd::Tick{}));
    }
    if (c.inbox != Inbox::None) set_outbound_sender(router, tx);
    // Held in an optional so that the closed case can destroy the receiver while the router still
    // has its sender.
    std::optional<base::Receiver<TransportCommand>> receiver(std::move(rx));
    if (c.inbox == Inbox::Closed) receiver.reset();

    auto sent = send_opportunistic_packet(router, *c.message, packet);
    // Success is mapped to an empty optional, so one comparison covers both the cases with an
    // error text and those without.
    EXPECT_EQ(sent ? std::nullopt : std::optional(sent.error().message()), c.error);
    EXPECT_EQ(logs.count("receipt registration drop"), c.receipt_drops);
    std::vector<TransportCommand> commands;
    if (receiver) {
      while (auto command = receiver->try_recv()) commands.push_back(std::move(*command));
    }
    ASSERT_EQ(commands.size(), c.commands);
    // After an error, the inbox holds at most the filler, so there is no packet to inspect.
    if (c.error) continue;
    // The packet must be the first command and the receipt the second, which fixes the order in
    // which they are sent.
    auto* outbound = std::get_if<cmd::Outbound>(&commands[0]);
    ASSERT_TRUE(outbound);
    EXPECT_EQ(outbound->packet.raw.to_vec(), packet.raw);
    EXPECT_EQ(outbound->packet.destination_hash, recipient_destination());
    if (c.commands < 2) continue;
    auto* receipt = std::get_if<cmd::RegisterReceipt>(&commands[1]);
    ASSERT_TRUE(receipt);
    const std::string id = base::to_hex(*m.hash);
    EXPECT_EQ(receipt->msg_id, ByteVec(id.begin(), id.end()));
    EXPECT_EQ(receipt->timeout, std::nullopt);  // the transport's own time-out
    EXPECT_EQ(receipt->packet_hash, packet.packet_hash);
    ASSERT_TRUE(receipt->recipient_key);  // only a proof made with it resolves the receipt
    EXPECT_EQ(*receipt->recipient_key, recipient().ed25519_public());
    EXPECT_TRUE(std::equal(receipt->truncated_hash.begin(), receipt->truncated_hash.end(), packet.packet_hash.begin()));
  }
}

}  // namespace
}  // namespace lxmf::opportunistic_test
