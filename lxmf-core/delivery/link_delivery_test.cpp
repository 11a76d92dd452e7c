/*
 * Checks link delivery from the first request to the closing of the link, against a fixture whose
 * inbox captures what would go to the transport. Most cases follow one path: start a delivery, let
 * the fixture play the destination and prove the link, begin the transfer, then feed in a proof, a
 * close or a resource action and look at the session. The handlers are called directly, so a test
 * may force a session's state or remove its keys to reach a branch. Tables of cases pin the
 * limits, and each case gets its own fixture unless noted.
 */
#include "lxmf-core/delivery/link_delivery.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "lxmf-core/delivery/link_delivery_testing.hpp"
#include "rns-link/key_derivation.hpp"

namespace lxmf::link_delivery_test {
namespace {

using namespace lxmf::link_delivery_testing;
using rns::link::LinkState;
using rns::protocol::ResourceAction;
using rns::wire::PacketContext;
using rns::wire::PacketType;
using std::chrono::milliseconds;
using std::chrono::seconds;

rns::wire::PacketHeader header_of(const base::Bytes& raw) { return rns::wire::parse_packet_header(raw)->header; }

// Also checks that only a reusable link is entered in link_cache, while the session itself is
// stored either way.
TEST(StartLinkDelivery, RegistersTheLinkThenSendsTheRequestWithTimeoutsByHops) {
  struct Case {
    uint8_t hops;
    bool reusable;
    int establishment_secs;
    int delivery_secs;
  };
  // The hop counts 0 and 1 both give 6 s because zero is raised to one; 4 hops give 4 * 6 = 24 s.
  // The delivery timeout is 360 s more in each case: 366 or 384.
  const Case cases[] = {{0, true, 6, 366}, {1, false, 6, 366}, {4, true, 24, 384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.hops));
    DeliveryFixture f;
    LxmfMessage message = message_packing_to(200);
    const Hash16 link_id = f.start(message, c.hops, c.reusable);
    const LinkDeliverySession& s = f.session(link_id);
    EXPECT_EQ(s.state, DeliveryState::Establishing);
    EXPECT_EQ(s.establishment_timeout, seconds(c.establishment_secs));
    EXPECT_EQ(s.delivery_timeout, seconds(c.delivery_secs));
    EXPECT_EQ(s.message_hash, message.hash);
    EXPECT_EQ(s.reusable, c.reusable);
    EXPECT_EQ(f.manager.link_cache.contains(f.destination), c.reusable);

    // The order is part of the contract: the link id has to be registered before the request that
    // provokes an answer to it.
    auto commands = f.drain();
    ASSERT_EQ(commands.size(), 2u);
    const auto& registered = std::get<cmd::RegisterDestination>(commands[0]);
    EXPECT_EQ(registered.app_name, "lxmf.delivery.link");
    EXPECT_EQ(registered.destination_hash, link_id);
    const auto& outbound = std::get<cmd::Outbound>(commands[1]);
    EXPECT_EQ(outbound.packet.destination_hash, f.destination);
    const auto header = header_of(outbound.packet.raw);
    EXPECT_EQ(header.packet_type, PacketType::LINKREQUEST);
    EXPECT_EQ(header.destination_type, rns::wire::DestinationType::SINGLE);
    EXPECT_EQ(header.dest_hash, f.destination);
    // The header takes the first 19 bytes and the handshake payload follows. Computing the id
    // again from what was really sent proves that both ends will arrive at the same link id.
    EXPECT_EQ(rns::link::compute_link_id(f.destination, outbound.packet.raw.span().subspan(19)), link_id);
  }
}

TEST(StartLinkDelivery, AFullOrClosedInboxSendsNothingAndHandsTheMessageBack) {
  struct Case {
    const char* name;
    size_t capacity;
    bool close;
    bool closed_flag;
    const char* logged;
  };
  // With one slot the registration gets its permit and the request does not, so the log reads
  // "reserved" and then "transport full". With none, the second reservation is never tried and
  // shows as not_attempted.
  const Case cases[] = {
      {"second slot missing", 1, false, false, "register_result=reserved outbound_result=\"transport full\""},
      {"no slot", 0, false, false, "register_result=\"transport full\" outbound_result=not_attempted"},
      {"closed", 4, true, true, "register_result=\"transport closed\" outbound_result=not_attempted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture f(std::max<size_t>(c.capacity, 1));
    // The channel is made with at least one slot, so a capacity of zero is imitated by filling
    // that slot with a Tick.
    if (c.capacity == 0) { ASSERT_TRUE(f.inbox.first.try_send(cmd::Tick{})); }
    // Assigning another receiver destroys the original one, which closes the channel as seen by
    // the manager's sender.
    if (c.close) f.inbox.second = base::channel<TransportCommand>(1).second;
    base::log::set_level("lxmf_core::link_delivery", base::log::Level::debug);
    base::log::Capture capture;
    LxmfMessage message = message_packing_to(200);
    auto started = start_link_delivery(f.manager, message, f.destination, 0, std::nullopt, false, true);
    ASSERT_FALSE(started);
    // The message was passed as a copy, so the one handed back can be compared with the original
    // held here.
    EXPECT_EQ(started.error().message.hash, message.hash);
    EXPECT_EQ(started.error().closed, c.closed_flag);
    EXPECT_TRUE(f.manager.sessions.empty() && f.manager.link_cache.empty());
    ASSERT_EQ(capture.count("failed to start link delivery"), 1u);
    EXPECT_NE(capture.records().back().text.find(c.logged), std::string::npos) << capture.records().back().text;
    // The delivery was started with 0 hops, so this shows that the log carries the raised value.
    EXPECT_NE(capture.records().back().text.find("hops=1"), std::string::npos);
    // A closed channel can never grant a slot again, so the checks on freed slots do not apply.
    if (c.close) continue;
    // Both slots are free again: a delivery now fits in a drained inbox of this capacity.
    f.drain();
    if (c.capacity >= 2) { EXPECT_TRUE(start_link_delivery(f.manager, message, f.destination, 0, {}, false, true)); }
    // Asks for the whole capacity in one go, which fails if a permit from the refused start is
    // still held. In the one-slot case that would be the registration's permit.
    EXPECT_TRUE(f.inbox.first.try_reserve(std::max<size_t>(c.capacity, 1)));
  }
}

TEST(HandleDeliveryLinkProof, AValidProofActivatesAndSendsTheRtt) {
  DeliveryFixture f;
  const Hash16 link_id = f.start(message_packing_to(200));
  // Throws away the registration and the link request, so that activate hands the responder only
  // what is sent in reply to its proof.
  f.drain();
  const rns::link::Link responder = f.activate(link_id);  // also checks the Lrrtt reached the responder
  EXPECT_EQ(f.session(link_id).link.state, LinkState::Active);
  EXPECT_EQ(f.session(link_id).link.peer_ed25519_public, f.destination_key.public_key());
}

// A proof that fails verification must not fail the session, or a stray packet could end a
// delivery that the real destination is about to accept.
TEST(HandleDeliveryLinkProof, AProofFromAnotherKeyIsIgnoredAndTheRealOneStillActivates) {
  DeliveryFixture f;
  const Hash16 link_id = f.start(message_packing_to(200));
  f.drain();
  LinkDeliverySession& s = f.session(link_id);
  const auto other = random_signing_key();
  const rns::link::Link responder = *rns::link::build_link_proof(s.link.handshake_payload, other, f.destination, 1,
                                                                 f.clock.now_mono());
  // The proof is signed by the other key but checked against the destination's public key, so
  // verification fails. State, link, error and inbox must all stay as they were.
  handle_delivery_link_proof(f.manager, link_id, responder.handshake_payload, f.destination_key.public_key());
  EXPECT_EQ(s.state, DeliveryState::Establishing);
  EXPECT_EQ(s.link.state, LinkState::Pending);
  EXPECT_FALSE(s.error.has_value());
  EXPECT_TRUE(f.drain().empty());
  // Builds a fresh proof with the right key; it works only because the rejected one left the
  // session Establishing and the link Pending.
  f.activate(link_id);
  EXPECT_EQ(s.link.state, LinkState::Active);
  // Only an Establishing session takes a proof.
  s.state = DeliveryState::Idle;
  // Here the proof is checked against the key that signed it, so a signature mismatch cannot be
  // the reason the session stays Idle.
  handle_delivery_link_proof(f.manager, link_id, responder.handshake_payload, other.public_key());
  EXPECT_EQ(s.state, DeliveryState::Idle);
}

// A session whose message went out as one packet, and the responder that received it.
struct SentSingle {
  DeliveryFixture f;
  Hash16 link_id{};
  rns::link::Link responder;
  base::Bytes packet;
};

// Returned through a pointer because the fixture's manager holds the address of the fixture's own
// clock, so the object must stay where it was built. The default of 300 packed bytes fits into a
// single link packet.
std::unique_ptr<SentSingle> sent_single(size_t packed_size = 300) {
  auto s = std::make_unique<SentSingle>();
  s->link_id = s->f.start(message_packing_to(packed_size));
  // Together with the drain inside activate, this leaves the inbox empty, so the one packet found
  // later is the message itself.
  s->f.drain();
  s->responder = s->f.activate(s->link_id);
  begin_link_transfer(s->f.manager, s->link_id, s->f.session(s->link_id));
  auto packets = s->f.drain_packets();
  // A fatal ASSERT needs a function returning void, so a wrong count is only recorded here and the
  // next line guards the access.
  EXPECT_EQ(packets.size(), 1u);
  if (!packets.empty()) s->packet = packets.back();
  return s;
}

TEST(BeginLinkTransfer, ASmallMessageGoesAsOneEncryptedPacketAwaitingItsProof) {
  auto sent = sent_single();
  LinkDeliverySession& s = sent->f.session(sent->link_id);
  EXPECT_EQ(s.state, DeliveryState::AwaitingProof);
  EXPECT_EQ(s.message.representation, 1);
  EXPECT_EQ(s.message.progress, 0.5);
  // The session remembers the hash of the packet exactly as sent, header included, and a later
  // proof has to name that hash.
  EXPECT_EQ(s.pending_proof, rns::wire::packet_hash(sent->packet, rns::wire::HeaderType::Header1));
  // The count is 1 although activation already sent an RTT packet, so only the message packet is
  // counted here.
  EXPECT_EQ(s.link.tx_packets, 1u);
  const auto header = header_of(sent->packet);
  EXPECT_EQ(header.destination_type, rns::wire::DestinationType::LINK);
  EXPECT_EQ(header.context, PacketContext::None);
  EXPECT_EQ(header.dest_hash, sent->link_id);
  // Decrypting with the responder's key shows that both ends derived the same key and that the
  // packet carries the whole packed message and nothing more.
  auto plain = rns::link::link_decrypt(*sent->responder.derived_key, sent->packet.span().subspan(19));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, *pack_lxmf_message(s.message));

  const auto& events = sent->f.manager.events;
  // One call to begin_link_transfer produces both events: the link is reported ready at 0.05, then
  // the sent packet moves the session to AwaitingProof.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].step, DeliveryStep::LinkReady);
  EXPECT_EQ(events[0].progress, 0.05);
  EXPECT_EQ(events[1].step, DeliveryStep::AwaitingProof);
  EXPECT_EQ(events[1].state, DeliveryState::AwaitingProof);
  EXPECT_EQ(events[1].message_hash, s.message_hash);
}

// Representation 1 stands for a single packet and 2 for a resource. The session's state and the
// presence of s.resource have to agree with the choice.
TEST(BeginLinkTransfer, TheLinkDataUnitDecidesBetweenPacketAndResource) {
  struct Case {
    const char* name;
    int64_t over_mdu;
    bool prepacked;
    uint8_t representation;
    DeliveryState state;
  };
  // A plain message may fill the data unit exactly, and one byte more turns it into a resource. A
  // prepacked payload has a lower limit: 112 bytes under the data unit still goes as a packet,
  // while 100 under already needs a resource.
  const Case cases[] = {
      {"exactly the data unit", 0, false, 1, DeliveryState::AwaitingProof},
      {"one byte more", 1, false, 2, DeliveryState::Transferring},
      {"propagated, 100 under", -100, true, 2, DeliveryState::Transferring},
      {"propagated, 112 under", -112, true, 1, DeliveryState::AwaitingProof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture f;
    // The sum is done in signed arithmetic because over_mdu is negative in the propagated cases.
    const size_t size = static_cast<size_t>(static_cast<int64_t>(rns::link::kLinkMdu) + c.over_mdu);
    std::optional<ByteVec> prepacked;
    if (c.prepacked) prepacked = ByteVec(size, 0x77);
    // In the prepacked cases the message itself packs to only 200 bytes, so it is the size of the
    // prepacked payload that decides the outcome.
    const Hash16 link_id = f.start(message_packing_to(c.prepacked ? 200 : size), 1, !c.prepacked, prepacked);
    f.activate(link_id);
    LinkDeliverySession& s = f.session(link_id);
    begin_link_transfer(f.manager, link_id, s);
    EXPECT_EQ(s.message.representation, c.representation);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.resource.has_value(), c.representation == 2);
    if (c.representation == 2) {
      EXPECT_TRUE(s.resource->encrypted);
      EXPECT_FALSE(s.resource->has_metadata || s.resource->is_response || s.resource->request_id);
      EXPECT_EQ(s.message.progress, 0.1);
      EXPECT_EQ(f.manager.events.back().step, DeliveryStep::ResourceAdvertised);
    }
  }
}

// The missing key must end the delivery as Failed and must not fall back to sending plaintext. The
// two sizes reach the two separate send paths, 300 bytes as a packet and 5000 as a resource, and
// each reports its own error.
TEST(BeginLinkTransfer, WithoutLinkKeysNothingGoesOutInTheClear) {
  struct Case {
    const char* name;
    size_t packed_size;
    const char* error;
  };
  const Case cases[] = {
      {"single packet", 300, "link packet encryption failed"},
      {"resource", 5000, "resource transfer build failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture f;
    const Hash16 link_id = f.start(message_packing_to(c.packed_size));
    f.activate(link_id);
    f.drain();
    LinkDeliverySession& s = f.session(link_id);
    // The link was activated properly and only its key is removed, so nothing but encryption can
    // go wrong.
    s.link.derived_key.reset();
    begin_link_transfer(f.manager, link_id, s);
    EXPECT_EQ(s.state, DeliveryState::Failed);
    EXPECT_EQ(s.error, c.error);
    EXPECT_FALSE(s.resource);
    EXPECT_TRUE(f.drain_packets().empty());
  }
}

TEST(BuildDeliveryResource, SplitsAtOneMebibyte) {
  struct Case {
    size_t size;
    size_t further_segments;
  };
  // The largest payload that stays whole is one byte short of a mebibyte. At 1,048,576 bytes
  // total_segments becomes 2, with the returned resource as one and the other waiting in
  // s.segments.
  const Case cases[] = {{1'048'575, 0}, {1'048'576, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    DeliveryFixture f;
    const Hash16 link_id = f.start(message_packing_to(200));
    f.activate(link_id);
    LinkDeliverySession& s = f.session(link_id);
    ByteVec payload(c.size);
    rns::crypto::random_fill(payload);
    auto resource = build_delivery_resource(s, payload, false, f.clock.now_mono());
    ASSERT_TRUE(resource);
    EXPECT_EQ(resource->total_segments, c.further_segments + 1);
    EXPECT_EQ(s.segments.size(), c.further_segments);
  }
}

// Plays the receiver: hashes the packet as it arrived and signs that hash with the responder's
// link. The proof is 96 bytes, the 32-byte packet hash followed by a 64-byte signature.
Hash32 sign_proof_of(const SentSingle& sent, ByteVec& proof) {
  const Hash32 hash = rns::wire::packet_hash(sent.packet, rns::wire::HeaderType::Header1);
  proof = *rns::link::link_prove_packet(sent.responder, hash);
  return hash;
}

TEST(HandleDeliveryProof, OnlyAValidProofOfThePendingPacketCompletes) {
  struct Case {
    const char* name;
    size_t keep;                 // bytes of the proof kept
    size_t flip;                 // byte flipped, or none
    DeliveryState state;         // the session's state when it arrives
    bool extra;                  // bytes appended
    DeliveryState expected;
  };
  constexpr size_t kNone = SIZE_MAX;
  // Flipping byte 3 damages the hash, so the proof names some other packet, while byte 70 lies in
  // the signature. Bytes past the first 96 are ignored, but 95 are too few. A rejected proof
  // leaves the state alone, so the right one can still arrive.
  const Case cases[] = {
      {"valid", 96, kNone, DeliveryState::AwaitingProof, false, DeliveryState::Complete},
      {"trailing bytes ignored", 96, kNone, DeliveryState::AwaitingProof, true, DeliveryState::Complete},
      {"95 bytes", 95, kNone, DeliveryState::AwaitingProof, false, DeliveryState::AwaitingProof},
      {"another packet", 96, 3, DeliveryState::AwaitingProof, false, DeliveryState::AwaitingProof},
      {"bad signature", 96, 70, DeliveryState::AwaitingProof, false, DeliveryState::AwaitingProof},
      {"while transferring", 96, kNone, DeliveryState::Transferring, false, DeliveryState::Transferring},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = sent_single();
    ByteVec proof;
    sign_proof_of(*sent, proof);
    proof.resize(c.keep);
    if (c.flip != kNone) proof[c.flip] ^= 0x01;
    if (c.extra) proof.insert(proof.end(), {1, 2, 3});
    LinkDeliverySession& s = sent->f.session(sent->link_id);
    // Set after the packet went out, so pending_proof still matches in the last case and only the
    // Transferring state stands in the way.
    s.state = c.state;
    handle_delivery_proof(sent->f.manager, sent->link_id, proof);
    EXPECT_EQ(s.state, c.expected);
  }
}

// A close has to decrypt under the link key to a plaintext that starts with the 16-byte link id.
// Without that check, one misdirected close could end a healthy delivery.
TEST(HandleDeliveryLinkClose, OnlyTheLinksOwnCloseCountsAndCompleteKeepsItsResult) {
  struct Case {
    const char* name;
    DeliveryState state;
    std::optional<size_t> plaintext_size;  // none: the transport reported the link gone
    bool foreign_id;
    DeliveryState expected;
    std::optional<std::string> error;
    bool closed;
  };
  // An Idle session has no delivery to fail, so it keeps its state but records the error. A
  // Complete one keeps both its state and its empty error, so a late close cannot undo a success.
  // The link itself becomes Closed in both cases.
  const Case cases[] = {
      {"transferring", DeliveryState::Transferring, 16, false, DeliveryState::Failed, "link closed", true},
      {"longer plaintext", DeliveryState::AwaitingProof, 20, false, DeliveryState::Failed, "link closed", true},
      {"idle keeps idle", DeliveryState::Idle, 16, false, DeliveryState::Idle, "link closed", true},
      {"complete records nothing", DeliveryState::Complete, 16, false, DeliveryState::Complete, std::nullopt, true},
      {"15 bytes", DeliveryState::Transferring, 15, false, DeliveryState::Transferring, std::nullopt, false},
      {"another link id", DeliveryState::Transferring, 16, true, DeliveryState::Transferring, std::nullopt, false},
      {"link gone", DeliveryState::AwaitingProof, std::nullopt, false, DeliveryState::Failed, "link closed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = sent_single();
    LinkDeliverySession& s = sent->f.session(sent->link_id);
    s.state = c.state;
    std::optional<ByteVec> token;
    if (c.plaintext_size) {
      ByteVec plain(sent->link_id.begin(), sent->link_id.end());
      if (c.foreign_id) plain[0] ^= 0xFF;
      // Cuts the id to 15 bytes or pads it with 0xAB: for size 20 the plaintext is the 16 id bytes
      // and four more, which is still accepted.
      plain.resize(*c.plaintext_size, 0xAB);
      token = *rns::link::link_encrypt(*sent->responder.derived_key, plain);
    }
    // With no token there is nothing to decrypt: the call stands for the transport's own report
    // and needs no proof of origin.
    handle_delivery_link_close(sent->f.manager, sent->link_id,
                               token ? std::optional<ByteSpan>(*token) : std::nullopt);
    EXPECT_EQ(s.state, c.expected);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.link.state == LinkState::Closed, c.closed);
    // A failed delivery must also forget the packet it was waiting on, so that a late proof has
    // nothing to match.
    if (c.expected == DeliveryState::Failed) { EXPECT_FALSE(s.pending_proof); }
  }
}

// Gives one action at a time to a session forced into Transferring, then checks the outcome, the
// session's state and the packet, if one is expected.
TEST(SendDeliveryLinkPacket, CarriesOutEachResourceAction) {
  using Kind = LinkSendOutcome::Kind;
  struct Case {
    const char* name;
    ResourceAction action;
    bool with_keys;
    // An empty context means that no packet may be sent at all.
    std::optional<PacketContext> context;
    PacketType type;
    // When true, the payload must decrypt with the responder's key. When false, that check is
    // simply left out.
    bool encrypted;
    LinkSendOutcome outcome;
    DeliveryState state;
  };
  const ByteVec plain{1, 2, 3, 4};
  const base::Bytes part(ByteVec{9, 9, 9});
  Hash32 resource_hash;
  resource_hash.fill(0x33);
  const LinkSendOutcome sent = LinkSendOutcome::sent();
  const LinkSendOutcome keys = LinkSendOutcome::failed("link session keys are unavailable");
  const LinkSendOutcome cancelled = LinkSendOutcome::failed("resource transfer cancelled");
  const auto T = DeliveryState::Transferring;
  const auto F = DeliveryState::Failed;
  // A cancel sends its packet and still counts as a failed delivery. Without keys the cancel
  // packet is dropped, yet the outcome stays "resource transfer cancelled" and does not turn into
  // the missing-keys error that the other sends give.
  const Case cases[] = {
      {"nothing", ResourceAction{}, true, std::nullopt, PacketType::DATA, false, LinkSendOutcome::nothing(), T},
      {"advertisement", ResourceAction::SendAdvertisement{plain}, true, PacketContext::ResourceAdv, PacketType::DATA,
       true, sent, T},
      {"part", ResourceAction::SendPart{0, part}, true, PacketContext::Resource, PacketType::DATA, false, sent, T},
      {"hashmap update", ResourceAction::SendHmu{plain}, true, PacketContext::ResourceHmu, PacketType::DATA, true,
       sent, T},
      {"part request", ResourceAction::SendRequest{plain}, true, PacketContext::ResourceReq, PacketType::DATA, true,
       sent, T},
      {"resource proof", ResourceAction::SendProof{}, true, PacketContext::ResourcePrf, PacketType::PROOF, false, sent,
       T},
      {"complete", ResourceAction::Complete{}, true, std::nullopt, PacketType::DATA, false,
       LinkSendOutcome::completed(), DeliveryState::Complete},
      {"failed", ResourceAction::Failed{"transfer failed"}, true, std::nullopt, PacketType::DATA, false,
       LinkSendOutcome::failed("transfer failed"), F},
      {"cancel", ResourceAction::SendCancel{resource_hash, rns::protocol::CancelKind::Icl}, true,
       PacketContext::ResourceIcl, PacketType::DATA, true, cancelled, F},
      {"receiver cancel", ResourceAction::SendCancel{resource_hash, rns::protocol::CancelKind::Rcl}, true,
       PacketContext::ResourceRcl, PacketType::DATA, true, cancelled, F},
      {"advertisement without keys", ResourceAction::SendAdvertisement{plain}, false, std::nullopt, PacketType::DATA,
       false, keys, F},
      {"part without keys", ResourceAction::SendPart{0, part}, false, std::nullopt, PacketType::DATA, false, keys, F},
      {"cancel without keys", ResourceAction::SendCancel{resource_hash, rns::protocol::CancelKind::Icl}, false,
       std::nullopt, PacketType::DATA, false, cancelled, F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto single = sent_single();
    LinkDeliverySession& s = single->f.session(single->link_id);
    s.state = T;
    if (!c.with_keys) s.link.derived_key.reset();
    const uint64_t bytes_before = s.link.tx_bytes;
    // Moves the clock past the moment the first packet was sent, so the later check on
    // last_outbound can pass only if this send updated it.
    single->f.clock.advance(seconds(3));
    const auto outcome =
        send_delivery_link_packet(single->link_id, s, single->f.manager.transport_sender, c.action,
                                  single->f.clock.now_mono());
    EXPECT_EQ(outcome, c.outcome);
    // The two must agree in both directions: an Error outcome always leaves the session Failed,
    // and no other outcome does.
    EXPECT_EQ(outcome.kind == Kind::Error, s.state == F);
    EXPECT_EQ(s.state, c.state);
    auto packets = single->f.drain_packets();
    // Fatal on a wrong count, because packets[0] is read below.
    ASSERT_EQ(packets.size(), c.context ? 1u : 0u);
    if (!c.context) continue;
    const auto header = header_of(packets[0]);
    EXPECT_EQ(header.context, *c.context);
    EXPECT_EQ(header.packet_type, c.type);
    EXPECT_EQ(header.dest_hash, single->link_id);
    const ByteSpan payload = packets[0].span().subspan(19);
    // Only the payload behind the 19-byte header is added to tx_bytes, not the full packet length.
    EXPECT_EQ(s.link.tx_bytes, bytes_before + payload.size());
    EXPECT_EQ(s.link.last_outbound, single->f.clock.now_mono());
    if (c.encrypted) { EXPECT_TRUE(rns::link::link_decrypt(*single->responder.derived_key, payload)); }
  }
}

// The responder's own close handler must accept the packet, which shows it is encrypted with the
// shared key and names this link. Closing the link on the first call is what keeps the second one
// silent.
TEST(TeardownDeliveryLink, SendsTheLinkIdUnderTheLinkKeyOnce) {
  auto sent = sent_single();
  LinkDeliverySession& s = sent->f.session(sent->link_id);
  teardown_delivery_link(sent->f.manager.transport_sender, sent->link_id, s.link);
  EXPECT_EQ(s.link.state, LinkState::Closed);
  auto packets = sent->f.drain_packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(header_of(packets[0]).context, PacketContext::LinkClose);
  EXPECT_TRUE(rns::link::handle_link_close(sent->responder, packets[0].span().subspan(19)));
  teardown_delivery_link(sent->f.manager.transport_sender, sent->link_id, s.link);
  EXPECT_TRUE(sent->f.drain_packets().empty());
}

TEST(DeliveryLinkStatus, IdleExpiresOnlyPastSixHundredSeconds) {
  auto sent = sent_single();
  LinkDeliverySession& s = sent->f.session(sent->link_id);
  // The link has to look unused before idle time counts, and sent_single leaves the session in
  // AwaitingProof.
  s.state = DeliveryState::Idle;
  s.pending_proof.reset();
  struct Case {
    milliseconds since_activity;
    bool expired;
  };
  // One millisecond separates the two cases: at exactly 600 s the link is kept, and at 600.001 s
  // it has expired.
  const Case cases[] = {{milliseconds(600'000), false}, {milliseconds(600'001), true}};
  for (const auto& c : cases) {
    s.link.last_outbound = sent->f.clock.now_mono() - c.since_activity;
    // The request lies much further back than the last send, so an idle time wrongly taken from
    // link creation would make the first case expire.
    s.link.request_time = sent->f.clock.now_mono() - seconds(5000);
    auto status = delivery_link_status(sent->f.manager, sent->f.destination);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->idle_expired, c.expired);
    EXPECT_EQ(status->link_id, sent->link_id);
    EXPECT_FALSE(status->busy);
  }
  // last_outbound still holds the expired value from the loop's last case, so the queued entry
  // alone is what keeps the link from expiring.
  s.queue.emplace_back();
  EXPECT_FALSE(delivery_link_status(sent->f.manager, sent->f.destination)->idle_expired);
  Hash16 elsewhere{};
  EXPECT_FALSE(delivery_link_status(sent->f.manager, elsewhere));
}

TEST(StartQueuedLinkDelivery, TakesTheOldestEntryAndStartsAfresh) {
  auto sent = sent_single();
  LinkDeliverySession& s = sent->f.session(sent->link_id);
  // An empty queue is refused, so the session still holds the pending proof of the packet sent
  // earlier.
  EXPECT_FALSE(start_queued_link_delivery(s, sent->f.clock.now_mono()));
  // Planted so that the test can see it removed. Together with the leftover pending proof, it
  // stands for what the previous delivery left behind.
  s.error = "resource rejected";
  // Message, hash and prepacked bytes all carry the same number, so mixing fields from two entries
  // would show up.
  for (uint8_t id : {1, 2}) {
    QueuedLinkDelivery entry;
    entry.message.content = std::to_string(id);
    entry.message_hash = Hash32{id};
    entry.prepacked = ByteVec{id};
    s.queue.push_back(std::move(entry));
  }
  // Sets the start time apart from the enqueue time, so state_since shows which of the two was
  // used.
  sent->f.clock.advance(seconds(4));
  ASSERT_TRUE(start_queued_link_delivery(s, sent->f.clock.now_mono()));
  EXPECT_EQ(s.message.content, "1");
  EXPECT_EQ(s.message_hash, Hash32{1});
  EXPECT_EQ(s.prepacked, ByteVec{1});
  EXPECT_EQ(s.state, DeliveryState::Identifying);
  EXPECT_EQ(s.state_since, sent->f.clock.now_mono());
  EXPECT_FALSE(s.pending_proof || s.error);
  EXPECT_EQ(s.queue.size(), 1u);
}

}  // namespace
}  // namespace lxmf::link_delivery_test
