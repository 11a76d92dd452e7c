/*
 * Feeds genuine, damaged and forged packets to the delivery-link handlers and checks what each
 * does to the session. A test starts a message on a fixture, takes the responder's half of the
 * link from `activate`, then uses that half's keys to make the proofs and ciphertext a real peer
 * would send. Message size picks the path: 300 bytes go out as a packet and wait for its proof,
 * 3000 or more become a resource transfer. Handlers only change the session and queue packets or
 * events, so tests drain those queues before checking for silence, and call `poll_link_deliveries`
 * where an outcome or time-out is expected. Seeds are fixed, so a failing input comes back on the
 * next run.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/mutation_testing.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/delivery/link_delivery_dispatch.hpp"
#include "lxmf-core/delivery/link_delivery_poll.hpp"
#include "lxmf-core/delivery/link_delivery_testing.hpp"
#include "rns-link/key_derivation.hpp"

namespace lxmf::link_delivery_dispatch_test {
namespace {

using namespace lxmf::link_delivery_testing;

// What a packet handler may change in a session.
struct SessionView {
  DeliveryState state;
  std::optional<std::string> error;
  // Hash of the sent packet whose proof is awaited; a handler that cleared or replaced it would
  // make the genuine proof, arriving later, fail to match.
  std::optional<Hash32> pending_proof;
  rns::link::LinkState link_state;
  // Catches a handler that answers a bad packet over the link even when it leaves the state alone.
  uint64_t tx_packets;
  friend bool operator==(const SessionView&, const SessionView&) = default;
};

// Copies the values, so a view taken before a handler runs can be compared with one taken after.
SessionView view_of(const LinkDeliverySession& s) {
  return {s.state, s.error, s.pending_proof, s.link.state, s.link.tx_packets};
}

// Runs every mutated input through both the proof and the close handler. An input may complete the
// session only if its first 96 bytes are still the genuine proof; otherwise the whole view must
// match the one taken before the loop.
TEST(DeliveryLinkDispatch, MangledProofsAndClosesLeaveTheSessionUnchanged) {
  DeliveryFixture f;
  const Hash16 link_id = f.start(message_packing_to(300));
  const rns::link::Link responder = f.activate(link_id);
  LinkDeliverySession& s = f.session(link_id);
  begin_link_transfer(f.manager, link_id, s);
  ASSERT_EQ(s.state, DeliveryState::AwaitingProof);
  // Empties what starting the transfer queued, so the last check sees only what the handlers
  // queued.
  f.drain();
  const ByteVec proof = *rns::link::link_prove_packet(responder, *s.pending_proof);
  const ByteVec close = *rns::link::link_close_payload(responder);
  // The part of a proof that counts: the 32-byte packet hash and the 64-byte signature, 96 bytes
  // together.
  const ByteVec proof_head(proof.begin(), proof.begin() + 96);
  const SessionView before = view_of(s);

  base::Mutator mutator(0x11D5, {proof, close});
  for (int i = 0; i < 3000; ++i) {
    const ByteVec input = mutator.next(1 + static_cast<int>(mutator.below(3)));
    // An intact close would rightly end the session. An intact proof needs no such skip, as the
    // 96-byte comparison below accounts for it.
    if (input == close) continue;  // mutations that undid themselves
    handle_delivery_proof(f.manager, link_id, input);
    handle_delivery_link_close(f.manager, link_id, ByteSpan(input));
    const bool still_the_proof = input.size() >= 96 && std::equal(proof_head.begin(), proof_head.end(), input.begin());
    if (still_the_proof) {
      // Only bytes past the proof changed: it still proves the packet.
      EXPECT_EQ(s.state, DeliveryState::Complete);
      // Puts back only the state. If completing had altered another viewed field, the next
      // rejected input would differ from `before` and show it.
      s.state = DeliveryState::AwaitingProof;
      continue;
    }
    ASSERT_EQ(view_of(s), before) << "input " << base::to_hex(input);
  }
  EXPECT_TRUE(f.drain().empty());
}

// Bad link proofs must be ignored rather than fail the session, since the genuine one may still be
// on its way. Each rejected input has to leave the state Establishing, the link Pending, no error
// set and nothing queued.
TEST(DeliveryLinkDispatch, MangledLinkProofsLeaveTheSessionWaitingWithoutSending) {
  DeliveryFixture f;
  const Hash16 link_id = f.start(message_packing_to(300));
  f.drain();
  LinkDeliverySession& s = f.session(link_id);
  // The answer the destination would give to this very request: it is built from the session's own
  // handshake payload and signed with the destination's key.
  const rns::link::Link responder = *rns::link::build_link_proof(s.link.handshake_payload, f.destination_key,
                                                                 f.destination, 1, f.clock.now_mono());
  // An accepted proof changes the link, so this copy is what returns it to its unanswered form.
  const rns::link::Link pristine = s.link;
  base::Mutator mutator(0x1AA7, {responder.handshake_payload});
  for (int i = 0; i < 2000; ++i) {
    const ByteVec input = mutator.next(1 + static_cast<int>(mutator.below(3)));
    if (input == responder.handshake_payload) continue;
    handle_delivery_link_proof(f.manager, link_id, input, f.destination_key.public_key());
    const ByteVec& genuine = responder.handshake_payload;
    if (s.state == DeliveryState::Identifying) {
      // The signature and key are intact; the signalling bytes dropped read as their defaults.
      ASSERT_TRUE(input.size() >= 96 && std::equal(genuine.begin(), genuine.begin() + 96, input.begin()))
          << base::to_hex(input);
      // Accepting a proof makes the session send. Dropping that here leaves the check after the
      // loop to speak for rejected inputs alone.
      f.drain();
      // Link and state go back together: Establishing with an already active link would not be the
      // situation the next input is meant to meet.
      s.link = pristine;
      s.state = DeliveryState::Establishing;
      continue;
    }
    ASSERT_EQ(s.state, DeliveryState::Establishing);
    ASSERT_FALSE(s.error.has_value());
    ASSERT_EQ(s.link.state, rns::link::LinkState::Pending);
  }
  EXPECT_TRUE(f.drain().empty());
}

// Puts a header for the link in front of `payload` as given. Nothing is encrypted here, so callers
// seal the payload first when the handler is expected to decrypt it.
ByteVec dispatch_packet(const Hash16& link_id, rns::wire::PacketType type, rns::wire::PacketContext context,
                        ByteSpan payload) {
  ByteVec raw = rns::wire::pack_packet_header(delivery_link_header(link_id, type, context));
  base::append(raw, payload);
  return raw;
}

// Mutates whole packets, headers included, so parsing, session lookup and the choice by context
// and type are exercised along with the handlers. Other state changes are allowed; what no input
// may do is complete the transfer.
TEST(DeliveryLinkDispatch, MangledPacketsOnATransferringLinkNeverCompleteIt) {
  using rns::wire::PacketContext;
  using rns::wire::PacketType;
  DeliveryFixture f;
  const Hash16 link_id = f.start(message_packing_to(3000));
  const rns::link::Link responder = f.activate(link_id);
  LinkDeliverySession& s = f.session(link_id);
  begin_link_transfer(f.manager, link_id, s);
  ASSERT_EQ(s.state, DeliveryState::Transferring);
  // Encrypts under the responder's derived key, so the unmutated seeds get past decryption and
  // reach the code behind it.
  const auto sealed = [&](ByteSpan plain) { return *rns::link::link_encrypt(*responder.derived_key, plain); };
  const ByteVec hash(s.resource->resource_hash.begin(), s.resource->resource_hash.end());
  // Names the right resource but carries 0xAB filler up to 64 bytes where the proof belongs, so a
  // handler that compared only the hash would wrongly complete the transfer.
  ByteVec wrong_proof = hash;
  wrong_proof.resize(64, 0xAB);
  const ByteVec keepalive{0xFF};
  const std::vector<ByteVec> seeds = {
      dispatch_packet(link_id, PacketType::DATA, PacketContext::None, sealed(hash)),
      dispatch_packet(link_id, PacketType::DATA, PacketContext::ResourceReq, sealed(hash)),
      dispatch_packet(link_id, PacketType::DATA, PacketContext::ResourceHmu, sealed(hash)),
      dispatch_packet(link_id, PacketType::PROOF, PacketContext::ResourcePrf, wrong_proof),
      dispatch_packet(link_id, PacketType::DATA, PacketContext::Keepalive, keepalive),
      dispatch_packet(link_id, PacketType::PROOF, PacketContext::LinkProof, wrong_proof),
  };
  // Has no `inbound_link_data`, so plaintext that decrypts has nowhere to go and stays unproven.
  DeliveryDispatch dispatch;
  dispatch.known_key = [&f](const Hash16&) { return std::optional(f.destination_key.public_key()); };
  base::Mutator mutator(0xD15A, seeds);
  for (int i = 0; i < 3000; ++i) {
    const ByteVec input = mutator.next(1 + static_cast<int>(mutator.below(3)));
    dispatch_delivery_link_packet(f.manager, input, dispatch);
    ASSERT_NE(s.state, DeliveryState::Complete) << base::to_hex(input);
    // Progress may not pass 0.99 while the resource is unproven, even if mutated requests appear
    // to ask for parts.
    ASSERT_LE(s.message.progress, 0.99);
    f.drain();
  }
}

// Only what the peer can be told by keeps an idle delivery link from going stale: a stranger
// who knows the link id cannot hold it open with packets that do not decrypt.
TEST(DeliveryLinkDispatch, OnlyThePeersTrafficKeepsAnIdleLinkFromGoingStale) {
  using rns::wire::PacketContext;
  using rns::wire::PacketType;
  struct Case {
    const char* name;
    PacketContext context;
    ByteVec payload;
    // Whether the session still exists after a minute of receiving nothing but this packet.
    bool kept;
  };
  const Case cases[] = {
      {"the peer's keep-alive answers", PacketContext::Keepalive, ByteVec{0xFE}, true},
      {"data that does not decrypt", PacketContext::None, ByteVec(64, 0x5A), false},
      {"keep-alive requests", PacketContext::Keepalive, ByteVec{0xFF}, false},
      {"malformed keep-alives", PacketContext::Keepalive, ByteVec{0xFE, 0xFE}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture f;
    const Hash16 link_id = f.start(message_packing_to(300));
    f.activate(link_id);
    LinkDeliverySession& s = f.session(link_id);
    // An idle session has no delivery under way, so it is the stale check and not a delivery
    // time-out that decides whether it goes.
    s.state = DeliveryState::Idle;
    s.link.keepalive = std::chrono::seconds(10);
    s.link.stale_time = std::chrono::seconds(20);
    // Without jitter the keep-alive times are the same on each run.
    s.link.keepalive_jitter = {};
    f.drain();
    const ByteVec raw = dispatch_packet(link_id, PacketType::DATA, c.context, c.payload);
    // Sixty one-second steps are three times the 20-second stale time. The loop stops once the
    // session is gone, and `s` must not be used after that, because it refers into the erased
    // entry.
    for (int second = 0; second < 60 && f.manager.sessions.contains(link_id); ++second) {
      // Time moves before the packet arrives, so a packet that counts is fresh at the poll that
      // follows, while one that doesn't leaves the link a second older each round.
      f.clock.advance(std::chrono::seconds(1));
      dispatch_delivery_link_packet(f.manager, raw, {});
      poll_link_deliveries(f.manager);
      f.drain();
    }
    EXPECT_EQ(f.manager.sessions.contains(link_id), c.kept);
  }
}

// A packet moves a link to the interface it came in on only once it has proven itself: one that
// merely names the link id, arriving elsewhere, leaves the link where it is.
TEST(DeliveryLinkDispatch, OnlyCheckedPacketsMoveALinkToTheirInterface) {
  using rns::wire::PacketContext;
  using rns::wire::PacketType;
  constexpr uint64_t kHome = 3;
  constexpr uint64_t kElsewhere = 9;
  // How far the session has come, which decides the kind of packet it can check: a link proof,
  // link data or a delivery proof.
  enum class Stage { Establishing, Active, AwaitingProof };
  struct Case {
    const char* name;
    Stage stage;
    bool genuine;
  };
  const Case cases[] = {
      {"data that does not decrypt", Stage::Active, false},
      {"data that decrypts", Stage::Active, true},
      {"a delivery proof with a bad signature", Stage::AwaitingProof, false},
      {"the delivery proof", Stage::AwaitingProof, true},
      {"a link proof with a bad signature", Stage::Establishing, false},
      {"the link proof", Stage::Establishing, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture f;
    const Hash16 link_id = f.start(message_packing_to(300));
    LinkDeliverySession& s = f.session(link_id);
    // Set before the packet arrives, so a forged packet must leave 3 in place and a genuine one
    // must change it to 9.
    s.interface_id = kHome;
    ByteVec raw;
    if (c.stage == Stage::Establishing) {
      const rns::link::Link responder = *rns::link::build_link_proof(s.link.handshake_payload, f.destination_key,
                                                                     f.destination, 1, f.clock.now_mono());
      ByteVec proof = responder.handshake_payload;
      // Byte 20 lies in the signature, which fills the first 64 bytes of a link proof; the key
      // behind it stays intact.
      if (!c.genuine) proof[20] ^= 0x01;
      raw = dispatch_packet(link_id, PacketType::PROOF, PacketContext::Lrproof, proof);
    } else {
      const rns::link::Link responder = f.activate(link_id);
      if (c.stage == Stage::Active) {
        s.state = DeliveryState::Idle;
        const ByteVec sealed = *rns::link::link_encrypt(*responder.derived_key, ByteVec{0x92, 0x01, 0x02});
        // The forged payload is as long as the real ciphertext, so decryption and not a length
        // check has to turn it away.
        raw = dispatch_packet(link_id, PacketType::DATA, PacketContext::None,
                              c.genuine ? sealed : ByteVec(sealed.size(), 0x5A));
      } else {
        begin_link_transfer(f.manager, link_id, s);
        ASSERT_EQ(s.state, DeliveryState::AwaitingProof);
        ByteVec proof = *rns::link::link_prove_packet(responder, *s.pending_proof);
        // The signature follows the 32-byte packet hash, so byte 40 damages the signature while
        // the hash still names the awaited packet.
        if (!c.genuine) proof[40] ^= 0x01;
        raw = dispatch_packet(link_id, PacketType::PROOF, PacketContext::LinkProof, proof);
      }
    }
    f.drain();
    DeliveryDispatch dispatch;
    // A link proof is checked against the destination's key, so without this lookup the genuine
    // one could not be verified.
    dispatch.known_key = [&f](const Hash16&) { return std::optional(f.destination_key.public_key()); };
    // No data channel is set, so even the genuine data goes untaken and unproven; decrypting is
    // enough to move the link.
    dispatch_delivery_link_packet(f.manager, raw, dispatch, kElsewhere);
    EXPECT_EQ(f.session(link_id).interface_id, c.genuine ? kElsewhere : kHome);
  }
}

// Looks only at packet headers, and skips packets that do not parse. It takes the list by value so
// the result of a drain can be passed straight in.
bool sent_a_proof(std::vector<base::Bytes> packets) {
  for (const auto& raw : packets) {
    auto parsed = rns::wire::parse_packet_header(raw.span());
    if (parsed && parsed->header.packet_type == rns::wire::PacketType::PROOF) return true;
  }
  return false;
}

// A proof tells the peer it need not send the data again, so it may go out only after the owner
// has taken the item and fired its `proof`. With a full channel, a closed one or none at all, the
// packet stays unproven.
TEST(DeliveryLinkDispatch, DataIsProvedOnlyOnceItsOwnerTookAndStoredIt) {
  using rns::wire::PacketContext;
  using rns::wire::PacketType;
  struct Case {
    const char* name;
    bool has_sender;
    bool full;
    bool closed;
    // Whether the item reaches the owner, which of these cases only an open channel with room
    // allows.
    bool taken;
  };
  const Case cases[] = {
      {"room", true, false, false, true},
      {"channel full", true, true, false, false},
      {"channel closed", true, false, true, false},
      {"no owner", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture f;
    const Hash16 link_id = f.start(message_packing_to(300));
    const rns::link::Link responder = f.activate(link_id);
    // With a capacity of 1, the single item sent below is enough to fill the channel.
    auto [tx, rx] = base::channel<DeliveryLinkData>(1);
    if (c.full) {
      ASSERT_TRUE(tx.try_send(DeliveryLinkData{ByteVec{0x00}, Hash16{}}).has_value());
    }
    // Held in an optional so that the closed case can destroy the receiver, which closes the
    // channel, while the sender lives on.
    std::optional<base::Receiver<DeliveryLinkData>> owner(std::move(rx));
    if (c.closed) owner.reset();
    DeliveryDispatch dispatch;
    if (c.has_sender) dispatch.inbound_link_data = tx;
    const ByteVec plain{0x92, 0x01, 0x02};
    const ByteVec raw = dispatch_packet(link_id, PacketType::DATA, PacketContext::None,
                                       *rns::link::link_encrypt(*responder.derived_key, plain));
    dispatch_delivery_link_packet(f.manager, raw, dispatch);
    // Holds in the "room" case too: being in the channel is not yet being stored. The drain also
    // empties the queue, so a proof found later can only come from `fire`.
    EXPECT_FALSE(sent_a_proof(f.drain_packets())) << "nothing is stored yet";
    if (c.taken) {
      auto got = owner->try_recv();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->data, plain);
      got->proof.fire();
      EXPECT_TRUE(sent_a_proof(f.drain_packets())) << "the owner reported it stored";
    }
  }
}

// Each packet is wrong in one respect where it can be, so that every check is met on its own; then
// random payloads go through all 256 context values. None may change the view or cause an answer.
TEST(DeliveryLinkDispatch, ForgedPacketsLeaveAWaitingSessionUnchanged) {
  using rns::wire::PacketContext;
  using rns::wire::PacketType;
  DeliveryFixture f;
  const Hash16 link_id = f.start(message_packing_to(300));
  const rns::link::Link responder = f.activate(link_id);
  LinkDeliverySession& s = f.session(link_id);
  begin_link_transfer(f.manager, link_id, s);
  ASSERT_EQ(s.state, DeliveryState::AwaitingProof);
  f.drain();
  const SessionView before = view_of(s);

  Hash32 other_packet = *s.pending_proof;
  // The signature made over this hash is valid, so only the comparison with `pending_proof` can
  // refuse it.
  other_packet[0] ^= 0x01;
  ByteVec bad_signature = *rns::link::link_prove_packet(responder, *s.pending_proof);
  bad_signature[40] ^= 0x20;
  ByteVec short_proof = *rns::link::link_prove_packet(responder, *s.pending_proof);
  // One byte short of the 96 that hash and signature take; reading the signature without a length
  // check would run past the end.
  short_proof.resize(95);
  Hash16 other_link = link_id;
  other_link[15] ^= 0xFF;
  // Encrypted under the right key, so it decrypts; only comparing the link id inside with this
  // link's own can refuse it.
  const ByteVec other_close =
      *rns::link::link_encrypt(*responder.derived_key, ByteVec(other_link.begin(), other_link.end()));
  const ByteVec garbage(48, 0xA5);
  struct Case {
    const char* name;
    PacketType type;
    PacketContext context;
    ByteVec payload;
  };
  const std::vector<Case> cases = {
      {"proof of another packet", PacketType::PROOF, PacketContext::LinkProof,
       *rns::link::link_prove_packet(responder, other_packet)},
      {"bad signature", PacketType::PROOF, PacketContext::None, bad_signature},
      {"95 bytes", PacketType::PROOF, PacketContext::LinkProof, short_proof},
      {"close naming another link", PacketType::DATA, PacketContext::LinkClose, other_close},
      {"undecryptable close", PacketType::DATA, PacketContext::LinkClose, garbage},
      {"undecryptable resource request", PacketType::DATA, PacketContext::ResourceReq, garbage},
      {"resource proof without a resource", PacketType::PROOF, PacketContext::ResourcePrf, ByteVec(64, 0x11)},
  };
  DeliveryDispatch dispatch;
  dispatch.known_key = [&f](const Hash16&) { return std::optional(f.destination_key.public_key()); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch_delivery_link_packet(f.manager, dispatch_packet(link_id, c.type, c.context, c.payload), dispatch);
    EXPECT_EQ(view_of(s), before);
  }
  // Random bytes under every context, as data and as proof.
  std::mt19937_64 rng(0xC0DE);
  // 256 contexts as DATA and as PROOF make 512 packets.
  for (int context = 0; context < 256; ++context) {
    for (PacketType type : {PacketType::DATA, PacketType::PROOF}) {
      // Lengths run from 0 to 199 bytes, so empty payloads and ones too short to hold a proof can
      // occur.
      ByteVec payload(rng() % 200);
      for (auto& byte : payload) byte = static_cast<uint8_t>(rng());
      ByteVec raw = dispatch_packet(link_id, type, PacketContext::None, payload);
      // The context is the header's last byte. Writing it directly also covers values that have no
      // `PacketContext` name.
      raw[rns::wire::kHeader1Size - 1] = static_cast<uint8_t>(context);
      dispatch_delivery_link_packet(f.manager, raw, dispatch);
      ASSERT_EQ(view_of(s), before) << "context " << context;
    }
  }
  EXPECT_TRUE(f.drain().empty());
}

// A refusal concerns one resource, not the link: the current message ends as rejected, and the two
// queued behind it stay with the session instead of being returned.
TEST(DeliveryLinkDispatch, RefusedResourceRejectsOnlyTheCurrentMessage) {
  DeliveryFixture f;
  const Hash16 link_id = f.start(message_packing_to(3000));
  const rns::link::Link responder = f.activate(link_id);
  LinkDeliverySession& s = f.session(link_id);
  begin_link_transfer(f.manager, link_id, s);
  ASSERT_EQ(s.state, DeliveryState::Transferring);
  for (int n = 0; n < 2; ++n) s.queue.push_back({message_packing_to(250 + n), std::nullopt, {}, false, Hash32{}});
  // The resource hash, sealed under the link key, tells the session which resource the peer
  // refuses.
  const ByteVec refusal = *rns::link::link_encrypt(*responder.derived_key, s.resource->resource_hash);
  dispatch_delivery_link_packet(
      f.manager, dispatch_packet(link_id, rns::wire::PacketType::DATA, rns::wire::PacketContext::ResourceRcl, refusal),
      DeliveryDispatch{});
  // The handler only records the refusal; the outcome is made by the poll below, which also moves
  // the queue on.
  EXPECT_EQ(s.state, DeliveryState::Rejected);
  EXPECT_EQ(s.error, "resource rejected");

  const LinkDeliveryOutcomes outcomes = poll_link_deliveries(f.manager);
  ASSERT_EQ(outcomes.size(), 1u);
  const auto* rejected = std::get_if<LinkRejected>(&outcomes[0]);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->reason, "resource rejected");
  // The next queued message is current on the same link.
  EXPECT_EQ(f.session(link_id).state, DeliveryState::Identifying);
  EXPECT_EQ(f.session(link_id).queue.size(), 1u);
}

// The delivery time-out bounds time without progress: a receiver that keeps asking for parts
// keeps a long transfer alive; a request seen before is no progress.
TEST(DeliveryLinkDispatch, ATransferIsTimedOutOnlyAfterItsLimitWithoutProgress) {
  using rns::wire::PacketContext;
  using rns::wire::PacketType;
  DeliveryFixture f;
  const Hash16 link_id = f.start(message_packing_to(30000));
  const rns::link::Link responder = f.activate(link_id);
  LinkDeliverySession& s = f.session(link_id);
  begin_link_transfer(f.manager, link_id, s);
  ASSERT_EQ(s.state, DeliveryState::Transferring);
  const auto limit = s.delivery_timeout;
  // Builds a genuine request for a single part, named by its map hash. Asking for a different part
  // makes it a new request, which counts as progress.
  const auto request = [&](size_t part) {
    const rns::protocol::MapHash wanted[] = {s.resource->map_hashes[part]};
    const ByteVec plain = rns::protocol::pack_part_request(false, std::nullopt, s.resource->resource_hash, wanted);
    return dispatch_packet(link_id, PacketType::DATA, PacketContext::ResourceReq,
                           *rns::link::link_encrypt(*responder.derived_key, plain));
  };
  ByteVec last;
  for (size_t part = 0; part < 3; ++part) {
    // Each wait stops a second short of the limit. With a limit of 10 s, 9 s pass before each
    // request, 27 s over the three rounds, so a limit counted from the start would have failed the
    // transfer.
    f.clock.advance(limit - std::chrono::seconds(1));
    last = request(part);
    dispatch_delivery_link_packet(f.manager, last, DeliveryDispatch{});
    EXPECT_TRUE(poll_link_deliveries(f.manager).empty());
    ASSERT_EQ(s.state, DeliveryState::Transferring);
    f.drain();
  }
  f.clock.advance(limit / 2);
  dispatch_delivery_link_packet(f.manager, last, DeliveryDispatch{});  // the same packet again
  EXPECT_TRUE(poll_link_deliveries(f.manager).empty());
  // Now limit + 1 ms has passed since the last new request but only about half the limit since the
  // repeated one, so the time-out shows that the repeat did not restart the count.
  f.clock.advance(limit / 2 + std::chrono::milliseconds(1));
  const LinkDeliveryOutcomes outcomes = poll_link_deliveries(f.manager);
  ASSERT_EQ(outcomes.size(), 1u);
  const auto* failed = std::get_if<LinkFailed>(&outcomes[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, "delivery timeout");
}

}  // namespace
}  // namespace lxmf::link_delivery_dispatch_test
