/*
 * Runs both ends of the link handshake in one process by passing each function's returned bytes
 * straight to the other end, then checks the state, keys, cost and timers left behind. Data goes
 * in one order: build_link_request gives the request, build_link_proof answers it with the proof,
 * validate_link_proof turns that into an encrypted RTT packet, and handle_link_rtt activates the
 * responder. Times are passed in as offsets from one constant start, so elapsed times are exact
 * and nothing sleeps. Tables cover sizes, modes, MTUs and RTT values at their limits; further
 * tests cover forged, repeated and mutated input.
 */
#include "rns-link/link.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/mutation_testing.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-wire/packet.hpp"

namespace rns::link::link_test {
namespace {

using namespace std::chrono_literals;

const Hash16 kDestination{0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7,
                          0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf};
// Expected RTTs are differences from this instant: a proof handled at kStart + 250ms must give an
// RTT of 250 ms.
const MonoInstant kStart{std::chrono::seconds(1000)};

// The text must be valid hex, since the parse result is dereferenced without a check.
ByteVec hex(std::string_view text) { return *base::from_hex(text); }

// Needs exactly 64 hex digits: the copy takes its length from the text and must fill the 32 bytes
// of the key exactly.
Key32 key32(std::string_view text) {
  Key32 out;
  const ByteVec bytes = hex(text);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Gives the same key on each call, so a test can sign with one copy and verify with the public
// half of another.
identity::SigningKey destination_key() {
  return identity::SigningKey(key32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
}

// MessagePack float64 of `value`.
ByteVec msgpack_f64(double value) {
  // 0xCB is the float64 marker, and the eight bytes after it go out highest first. 0.5 has the
  // bits 0x3FE0000000000000, so it becomes CB 3F E0 and six zero bytes.
  ByteVec out{0xCB};
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (56 - 8 * i)));
  return out;
}

// The two ends of one link, held by value, so that a test can change or close one end without
// touching the other.
struct Pair {
  Link initiator;
  Link responder;
};

// Request and proof; neither end Active yet.
Pair request_and_proof(MonoInstant at = kStart) {
  // Both ends take the same instant as their request time, so the RTT each one measures later
  // counts from `at`. The responder is built from the initiator's own payload, which is what gives
  // the two a common link id.
  Link initiator = build_link_request(kDestination, 2, at);
  auto responder = build_link_proof(initiator.handshake_payload, destination_key(), kDestination, 2, at);
  EXPECT_TRUE(responder.has_value());
  return {std::move(initiator), std::move(*responder)};
}

// The whole handshake without faults. The initiator turns Active when it accepts the proof, the
// responder only when it has read the RTT packet, so for a while just one end is Active.
TEST(LinkHandshakeTest, BothEndsBecomeActiveWithOneKey) {
  Pair p = request_and_proof();
  EXPECT_EQ(p.initiator.handshake_payload.size(), 67u);
  // Mode 1 in the top three bits gives 0x20, and MTU 500 is 0x01F4, hence 20 01 F4.
  EXPECT_EQ(ByteVec(p.initiator.handshake_payload.end() - 3, p.initiator.handshake_payload.end()),
            (ByteVec{0x20, 0x01, 0xF4}));
  EXPECT_EQ(p.initiator.state, LinkState::Pending);
  EXPECT_EQ(p.responder.state, LinkState::Handshake);
  EXPECT_EQ(p.responder.link_id, p.initiator.link_id);
  ASSERT_EQ(p.responder.handshake_payload.size(), 99u);
  // The cost counts handshake bytes in both directions: 67 received and 99 sent, 166 together. The
  // initiator reaches the same sum only after it accepts the proof.
  EXPECT_EQ(p.responder.establishment_cost, 67u + 99u);
  // Two hops at 6 s each make 12 s; the responder adds its 360 s allowance and gets 372 s.
  EXPECT_EQ(p.initiator.establishment_timeout, 12s);
  EXPECT_EQ(p.responder.establishment_timeout, 372s);

  auto rtt_payload =
      validate_link_proof(p.initiator, p.responder.handshake_payload, destination_key().public_key(), kStart + 250ms);
  ASSERT_TRUE(rtt_payload.has_value()) << rtt_payload.error().message();
  EXPECT_EQ(p.initiator.state, LinkState::Active);
  EXPECT_EQ(p.initiator.rtt, 250ms);
  EXPECT_EQ(p.initiator.establishment_cost, 67u + 99u);
  ASSERT_TRUE(p.initiator.establishment_rate.has_value());
  // The rate is handshake bytes per second of RTT: 166 / 0.25 = 664.
  EXPECT_DOUBLE_EQ(*p.initiator.establishment_rate, 166 / 0.25);

  ASSERT_TRUE(handle_link_rtt(p.responder, *rtt_payload, kStart + 300ms));
  EXPECT_EQ(p.responder.state, LinkState::Active);
  EXPECT_EQ(p.responder.rtt, 300ms);  // the measured one is larger than the 250 ms received
  // The ends never exchange this key. Each derives it from its own ephemeral secret and the
  // other's public key, so equality shows that both fed the same inputs to the derivation.
  EXPECT_EQ(*p.initiator.derived_key, *p.responder.derived_key);
  EXPECT_EQ(p.initiator.derived_key->signing_half().size(), 32u);
  for (const Link* link : {&p.initiator, &p.responder}) {
    EXPECT_EQ(link->mtu, 500u);
    EXPECT_EQ(link->mdu, 431u);
  }
}

// Mode 0 yields a 16-byte signing half where mode 1 yields 32. The test edits the request by hand,
// because build_link_request asks for mode 1.
TEST(LinkHandshakeTest, ModeZeroDerivesSixteenPlusSixteen) {
  Link initiator = build_link_request(kDestination, 1, kStart);
  // The initiator's own mode must change along with the request byte below: a proof that signals a
  // mode other than the link's is refused as an invalid signature.
  initiator.mode = kModeAes128;
  ByteVec request = initiator.handshake_payload;
  request[64] = 0x00;  // mode 0, MTU 500
  auto responder = build_link_proof(request, destination_key(), kDestination, 1, kStart);
  ASSERT_TRUE(responder.has_value());
  // The id hashes only the first 64 request bytes, so the edit at offset 64 leaves it unchanged.
  EXPECT_EQ(responder->link_id, initiator.link_id);
  EXPECT_EQ(ByteVec(responder->handshake_payload.end() - 3, responder->handshake_payload.end()),
            (ByteVec{0x00, 0x01, 0xF4}));
  // The proof arrives at the very instant of the request, so this also shows that an RTT of zero
  // does not stop activation.
  auto rtt = validate_link_proof(initiator, responder->handshake_payload, destination_key().public_key(), kStart);
  ASSERT_TRUE(rtt.has_value());
  ASSERT_TRUE(handle_link_rtt(*responder, *rtt, kStart));
  EXPECT_EQ(initiator.derived_key->signing_half().size(), 16u);
  EXPECT_EQ(*initiator.derived_key, *responder->derived_key);
}

// Pins the byte order of the signed data: 16 + 32 + 32 + 3 = 83. The link id and the destination's
// Ed25519 key are signed but not carried in the proof, so the verifier has to supply both itself.
TEST(LinkHandshakeTest, ProofSignsTheEightyThreeGoldenBytes) {
  const Hash16 link_id{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const Key32 x25519_public =
      crypto::x25519_public_from_private(key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const identity::SigningKey signer = destination_key();
  const ByteVec signed_data =
      proof_signed_data(link_id, x25519_public, signer.public_key(), pack_signalling(kModeAes256, 500));
  EXPECT_EQ(signed_data, hex("000102030405060708090a0b0c0d0e0f"
                             "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"
                             "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
                             "2001f4"));
  const ByteVec proof = pack_link_proof(signer.sign(signed_data), x25519_public, 500, kModeAes256);
  ASSERT_EQ(proof.size(), 99u);
  // After the 64 signature bytes come the X25519 key and the signalling, 35 bytes that must match
  // what was signed.
  EXPECT_EQ(ByteVec(proof.begin() + 64, proof.end()),
            hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a2001f4"));
  crypto::Signature signature;
  std::copy_n(proof.begin(), 64, signature.begin());
  EXPECT_TRUE(crypto::ed25519_verify(signer.public_key(), signed_data, signature));
}

// The id computed from the request data must equal the one taken from the raw packet, or the two
// ends would name the link differently. Header type, transport id and hop count must not affect
// it, nor must the three signalling bytes.
TEST(LinkHandshakeTest, LinkIdAgreesWithThePacketRule) {
  const Link link = build_link_request(kDestination, 3, kStart);
  const Hash16 transport_id{7, 7, 7};
  for (size_t size : {64u, 67u}) {
    for (bool header2 : {false, true}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, header2 " << header2);
      wire::PacketHeader header;
      header.packet_type = wire::PacketType::LINKREQUEST;
      // Differs on purpose from the 3 hops the link was built with; the ids must still agree.
      header.hops = 4;
      header.dest_hash = kDestination;
      if (header2) {
        header.header_type = wire::HeaderType::Header2;
        header.transport_type = wire::TransportType::TRANSPORT;
        header.transport_id = transport_id;
      }
      ByteVec raw = wire::pack_packet_header(header);
      base::append(raw, ByteSpan(link.handshake_payload).first(size));
      const ByteSpan data = ByteSpan(link.handshake_payload).first(size);
      EXPECT_EQ(compute_link_id(kDestination, data), wire::link_id_from_packet(raw, header.header_type));
      EXPECT_EQ(compute_link_id(kDestination, data), link.link_id);
    }
  }
}

TEST(LinkHandshakeTest, RequestDataTable) {
  // An error row stops after the error check, so its mode and responder_mtu are not read. Rows
  // with signalling need size 67, as the three bytes are written at offset 64.
  struct Case {
    const char* name;
    size_t size;
    std::optional<std::array<uint8_t, 3>> signalling;
    std::optional<LinkError> error;
    uint8_t mode;
    uint32_t responder_mtu;
  };
  const Case cases[] = {
      {"empty", 0, std::nullopt, LinkError::too_short(), 0, 0},
      {"63 bytes", 63, std::nullopt, LinkError::too_short(), 0, 0},
      {"65 bytes", 65, std::nullopt, LinkError::invalid_length(65), 0, 0},
      {"66 bytes", 66, std::nullopt, LinkError::invalid_length(66), 0, 0},
      {"68 bytes", 68, std::nullopt, LinkError::invalid_length(68), 0, 0},
      {"64 bytes", 64, std::nullopt, std::nullopt, 1, 500},
      {"mode 1 MTU 500", 67, pack_signalling(1, 500), std::nullopt, 1, 500},
      {"mode 0 MTU 500", 67, pack_signalling(0, 500), std::nullopt, 0, 500},
      {"MTU 600 capped", 67, pack_signalling(1, 600), std::nullopt, 1, 500},
      {"MTU 300", 67, pack_signalling(1, 300), std::nullopt, 1, 300},
      {"MTU 0 means not given", 67, pack_signalling(1, 0), std::nullopt, 1, 500},
      {"MTU 84 smallest", 67, pack_signalling(1, 84), std::nullopt, 1, 84},
      {"MTU 83 refused", 67, pack_signalling(1, 83), LinkError::too_short(), 0, 0},
      {"MTU 68 refused", 67, pack_signalling(1, 68), LinkError::too_short(), 0, 0},
      {"MTU 1 refused", 67, pack_signalling(1, 1), LinkError::too_short(), 0, 0},
      {"mode 2", 67, pack_signalling(2, 500), LinkError::unsupported_mode(2), 0, 0},
      {"mode 7", 67, pack_signalling(7, 500), LinkError::unsupported_mode(7), 0, 0},
  };
  const Link initiator = build_link_request(kDestination, 1, kStart);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteVec data = initiator.handshake_payload;
    // Cuts the valid request short, or pads it with 0xAA for the 68-byte row. The 64-byte row
    // loses its signalling, and the responder then falls back to mode 1 and MTU 500.
    data.resize(c.size, 0xAA);
    if (c.signalling) std::copy(c.signalling->begin(), c.signalling->end(), data.begin() + 64);
    auto link = build_link_proof(data, destination_key(), kDestination, 1, kStart);
    if (c.error) {
      ASSERT_FALSE(link.has_value());
      EXPECT_EQ(link.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(link.has_value()) << link.error().message();
    EXPECT_EQ(link->mode, c.mode);
    EXPECT_EQ(link->mtu, c.responder_mtu);
    EXPECT_EQ(link->handshake_payload.size(), 99u);
    // The proof echoes the accepted mode in its top three bits: mode 1 gives 0x20, mode 0 gives
    // 0x00. It has 99 bytes even when the request had only 64.
    EXPECT_EQ(link->handshake_payload[96], c.mode << 5);
    // The proof signals MTU 500 in each accepted row, even where the responder's own link took 300
    // or 84 from the request.
    EXPECT_EQ(ByteVec(link->handshake_payload.end() - 2, link->handshake_payload.end()), (ByteVec{0x01, 0xF4}));
  }
}

// The length and mode texts carry the offending number, and a key derivation error appends the
// message of the inner error.
TEST(LinkHandshakeTest, ErrorTexts) {
  EXPECT_EQ(LinkError::too_short().message(), "handshake data too short");
  EXPECT_EQ(LinkError::invalid_length(65).message(), "invalid handshake data length: 65");
  EXPECT_EQ(LinkError::invalid_signature().message(), "invalid signature");
  EXPECT_EQ(LinkError::unsupported_mode(2).message(), "unsupported encryption mode: 2");
  EXPECT_EQ(LinkError::key_derivation({KeyDerivationError::Kind::HkdfFailed}).message(),
            "key derivation failed: HKDF key derivation failed");
}

// Each row alters the genuine proof and states whether the link activates. A refused proof must
// leave the link able to accept a later one, which is why Unchanged checks the keys and cost as
// well as the state.
TEST(LinkHandshakeTest, ProofTable) {
  enum class Outcome { Active, Unchanged };
  struct Case {
    const char* name;
    std::function<ByteVec(const ByteVec& proof)> mutate;
    std::optional<LinkError> error;
    Outcome outcome;
    uint32_t mtu = 500;
  };
  // A proof over other signalling bytes, signed by the destination.
  auto resigned = [](const Link& initiator, const Link& responder, std::array<uint8_t, 3> signalling) {
    const ByteSpan x25519 = ByteSpan(responder.handshake_payload).subspan(64, 32);
    const ByteVec data = proof_signed_data(initiator.link_id, x25519, destination_key().public_key(), signalling);
    ByteVec proof(64);
    const auto sig = destination_key().sign(data);
    std::copy(sig.begin(), sig.end(), proof.begin());
    base::append(proof, x25519);
    base::append(proof, signalling);
    return proof;
  };
  Pair base_pair = request_and_proof();
  auto signalled = [&](uint32_t mtu) {
    // The MTU is captured by value because the parameter is gone by the time the returned function
    // runs. The proof passed in is ignored; a newly signed one takes its place.
    return [&, mtu](const ByteVec&) {
      return resigned(base_pair.initiator, base_pair.responder, pack_signalling(1, mtu));
    };
  };
  // The 96-byte row keeps a signature made over 20 01 F4, so it verifies only because the missing
  // signalling is taken as mode 1 and MTU 500. In the MTU 50 row the signature is good, but 50
  // lies below the minimum of 84, so the proof is refused as too short.
  const Case cases[] = {
      {"99 bytes", [](const ByteVec& p) { return p; }, std::nullopt, Outcome::Active},
      {"96 bytes on a mode-1 link", [](const ByteVec& p) { return ByteVec(p.begin(), p.begin() + 96); }, std::nullopt,
       Outcome::Active},
      {"95 bytes", [](const ByteVec& p) { return ByteVec(p.begin(), p.begin() + 95); }, LinkError::too_short(),
       Outcome::Unchanged},
      {"97 bytes, right mode", [](const ByteVec& p) { return ByteVec(p.begin(), p.begin() + 97); },
       LinkError::invalid_length(97), Outcome::Unchanged},
      {"100 bytes, right mode", [](const ByteVec& p) { auto q = p; q.push_back(0); return q; },
       LinkError::invalid_length(100), Outcome::Unchanged},
      {"wrong mode", [](const ByteVec& p) { auto q = p; q[96] = 0x00; return q; }, LinkError::invalid_signature(),
       Outcome::Unchanged},
      {"bad signature", [](const ByteVec& p) { auto q = p; q[3] ^= 1; return q; }, LinkError::invalid_signature(),
       Outcome::Unchanged},
      {"other X25519 key", [](const ByteVec& p) { auto q = p; q[70] ^= 1; return q; }, LinkError::invalid_signature(),
       Outcome::Unchanged},
      {"MTU 300", signalled(300),
       std::nullopt, Outcome::Active, 300},
      {"MTU 0 keeps 500", signalled(0),
       std::nullopt, Outcome::Active, 500},
      {"MTU 50 refused", signalled(50),
       LinkError::too_short(), Outcome::Unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each row keeps the ephemeral keys that match the base proof and starts again in
    // Pending, so no row sees the effects of an earlier one.
    Link link = base_pair.initiator;
    auto result = validate_link_proof(link, c.mutate(base_pair.responder.handshake_payload),
                                      destination_key().public_key(), kStart + 1s);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
    }
    switch (c.outcome) {
      case Outcome::Active:
        EXPECT_EQ(link.state, LinkState::Active);
        EXPECT_EQ(link.mtu, c.mtu);
        EXPECT_EQ(link.mdu, link_mdu_for_mtu(c.mtu));
        break;
      case Outcome::Unchanged:
        EXPECT_EQ(link.state, LinkState::Pending);
        // Still only the 67 request bytes: a refused proof is not added to the cost.
        EXPECT_EQ(link.establishment_cost, 67u);
        EXPECT_FALSE(link.derived_key.has_value());
        // The ephemeral secret must outlive a refusal, since the genuine proof can still arrive
        // and needs it to derive the session key.
        EXPECT_TRUE(link.ephemeral_keys.has_value());
        break;
    }
  }
}

// The same 96 bytes that activate a mode-1 link are refused here. They carry no mode of their own,
// and their signature covers mode 1 signalling, which does not fit this link.
TEST(LinkHandshakeTest, NinetySixByteProofOnAModeZeroLinkIsIgnored) {
  Pair p = request_and_proof();
  p.initiator.mode = kModeAes128;
  const ByteVec proof(p.responder.handshake_payload.begin(), p.responder.handshake_payload.begin() + 96);
  auto result = validate_link_proof(p.initiator, proof, destination_key().public_key(), kStart);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LinkError::invalid_signature());
  EXPECT_EQ(p.initiator.state, LinkState::Pending);
}

// Anyone who saw the request knows the link id: a proof made up from it must not end the link.
TEST(LinkHandshakeTest, ForgedProofIsIgnoredAndTheDestinationsOwnStillActivates) {
  Pair p = request_and_proof();
  const identity::SigningKey forger(key32("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  const ByteVec& genuine = p.responder.handshake_payload;
  const ByteVec x25519(genuine.begin() + 64, genuine.begin() + 96);
  const ByteVec signalling(genuine.begin() + 96, genuine.end());
  // Signs over the signer's own public key, so the forger's proof is consistent in itself. It
  // fails because the validator is given the destination's key and checks against that one.
  auto signed_by = [&](const identity::SigningKey& key) {
    const auto signature = key.sign(proof_signed_data(p.initiator.link_id, x25519, key.public_key(), signalling));
    ByteVec proof(signature.begin(), signature.end());
    base::append(proof, x25519);
    base::append(proof, signalling);
    return proof;
  };
  const ByteVec forgeries[] = {
      ByteVec(99, 0x00),                                               // 99 bytes of nothing, mode 0
      [&] { ByteVec q(64, 0x5A); base::append(q, x25519); base::append(q, signalling); return q; }(),
      signed_by(forger),                                               // well formed, another key
  };
  // One link takes the forgeries in turn, so a change left by any of them would show up in the
  // later checks or spoil the genuine proof below.
  for (const ByteVec& forged : forgeries) {
    auto refused = validate_link_proof(p.initiator, forged, destination_key().public_key(), kStart + 100ms);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(p.initiator.state, LinkState::Pending);
    EXPECT_EQ(p.initiator.establishment_cost, 67u);
  }
  ASSERT_TRUE(validate_link_proof(p.initiator, genuine, destination_key().public_key(), kStart + 200ms));
  EXPECT_EQ(p.initiator.state, LinkState::Active);
  // Counts from the request to the accepted proof; the refusals at 100 ms leave no trace in it.
  EXPECT_EQ(p.initiator.rtt, 200ms);
  EXPECT_EQ(p.initiator.establishment_cost, 67u + 99u);

  // Without the real proof the link ends only at its establishment time-out.
  Pair q = request_and_proof();
  ASSERT_FALSE(validate_link_proof(q.initiator, signed_by(forger), destination_key().public_key(), kStart));
  // The limit is exclusive: at exactly 12 s the link is still Idle, and 1 ms later it has timed
  // out.
  EXPECT_EQ(link_tick(q.initiator, kStart + q.initiator.establishment_timeout).kind, LinkTickAction::Kind::Idle);
  EXPECT_EQ(link_tick(q.initiator, kStart + q.initiator.establishment_timeout + 1ms).kind,
            LinkTickAction::Kind::TimedOut);
}

// A repeated proof has a genuine signature yet gets the invalid signature error, because the link
// is no longer Pending. Had it been processed, the RTT would have gone from 0 to 5 s.
TEST(LinkHandshakeTest, ProofOnALinkThatIsNotPendingChangesNothing) {
  Pair p = request_and_proof();
  ASSERT_TRUE(validate_link_proof(p.initiator, p.responder.handshake_payload, destination_key().public_key(), kStart));
  const auto rtt = p.initiator.rtt;
  auto again = validate_link_proof(p.initiator, p.responder.handshake_payload, destination_key().public_key(),
                                   kStart + 5s);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), LinkError::invalid_signature());
  EXPECT_EQ(p.initiator.state, LinkState::Active);
  EXPECT_EQ(p.initiator.rtt, rtt);
}

// The responder measures 100 ms itself and keeps the larger of that and the received value.
// Numbers that are negative, not finite or above its 372 s time-out are passed over in favour of
// the measurement; exactly 372 s still counts. A payload that is no number leaves the RTT unset,
// but the link activates all the same.
TEST(LinkHandshakeTest, ReceivedRttTable) {
  struct Case {
    const char* name;
    ByteVec plaintext;
    std::optional<MonoDuration> rtt;  // absent: left unset
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"float64 0.5", msgpack_f64(0.5), 500ms},
      {"integer 2", {0x02}, 2s},
      {"negative integer", {0xFF}, 100ms},
      {"float32 1.5", {0xCA, 0x3F, 0xC0, 0x00, 0x00}, 1500ms},
      {"uint64 max", {0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 100ms},
      {"NaN", msgpack_f64(nan), 100ms},
      {"infinity", msgpack_f64(inf), 100ms},
      {"negative", msgpack_f64(-3.0), 100ms},
      {"beyond the establishment time-out", msgpack_f64(372.5), 100ms},
      {"at the establishment time-out", msgpack_f64(372.0), 372s},
      {"string", {0xA2, 'h', 'i'}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = request_and_proof();
    // The initiator has not seen the proof in this test, so the responder's key stands in for it;
    // both ends of a link share one session key.
    auto token = link_encrypt(*p.responder.derived_key, c.plaintext);
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(handle_link_rtt(p.responder, *token, kStart + 100ms));
    EXPECT_EQ(p.responder.state, LinkState::Active);
    EXPECT_EQ(p.responder.rtt, c.rtt);
    EXPECT_EQ(p.responder.establishment_cost, 67u + 99u + token->size());
    // Holds when the RTT is unset too, as the keep-alive then stays at its 360 s default.
    EXPECT_LE(p.responder.keepalive, 360s);
    EXPECT_GE(p.responder.keepalive, 5s);
  }
}

TEST(LinkHandshakeTest, RttPacketThatDoesNotDecryptLeavesTheLinkInHandshake) {
  Pair p = request_and_proof();
  const ByteVec garbage(64, 0x42);
  EXPECT_FALSE(handle_link_rtt(p.responder, garbage, kStart));
  EXPECT_EQ(p.responder.state, LinkState::Handshake);
  // In Handshake, even a packet that fails to decrypt adds its length: 67 + 99 + 64 = 230.
  EXPECT_EQ(p.responder.establishment_cost, 67u + 99u + 64u);
  EXPECT_FALSE(p.responder.rtt.has_value());
  // The initiator is not in Handshake: nothing at all changes.
  EXPECT_FALSE(handle_link_rtt(p.initiator, garbage, kStart));
  EXPECT_EQ(p.initiator.establishment_cost, 67u);
}

TEST(LinkHandshakeTest, KeepaliveFromRttTable) {
  struct Case {
    MonoDuration rtt;
    double keepalive_s;
  };
  // The 1 s row is 360 / 1.75. At that rate 2 s would give about 411 and is held at 360, while 10
  // ms would give about 2 and is raised to 5.
  for (const Case c : {Case{10ms, 5.0}, Case{1s, 205.71428571428572}, Case{2s, 360.0}, Case{0ms, 5.0}}) {
    SCOPED_TRACE(c.rtt.count());
    Link link;
    update_keepalive_from_rtt(link, c.rtt);
    EXPECT_NEAR(std::chrono::duration<double>(link.keepalive).count(), c.keepalive_s, 1e-6);
    EXPECT_NEAR(std::chrono::duration<double>(link.stale_time).count(), 2 * c.keepalive_s, 1e-6);
    // The jitter may be negative, so its absolute value is compared with a tenth of the
    // keep-alive.
    EXPECT_LE(std::chrono::abs(link.keepalive_jitter), link.keepalive / 10);
  }
}

TEST(LinkHandshakeTest, MduTable) {
  struct Case {
    uint32_t mtu;
    uint64_t mdu;
  };
  // 68 bytes come off the MTU, the rest is rounded down to 16-byte blocks, and one byte is taken
  // away. For 300: 232 holds 14 blocks, 224 bytes, so the MDU is 223.
  for (const Case c : {Case{500, 431}, Case{84, 15}, Case{100, 31}, Case{300, 223}, Case{1064, 991}}) {
    EXPECT_EQ(link_mdu_for_mtu(c.mtu), c.mdu) << c.mtu;
  }
}

// The draw is random, so this samples the range rather than proving it; the upper end is excluded.
TEST(LinkHandshakeTest, JitterStaysInItsRange) {
  for (int i = 0; i < 1000; ++i) {
    const double u = sample_keepalive_jitter();
    ASSERT_GE(u, -0.1);
    ASSERT_LT(u, 0.1);
  }
}

TEST(LinkHandshakeTest, ClosingWipesTheKeys) {
  Pair p = request_and_proof();
  auto rtt = validate_link_proof(p.initiator, p.responder.handshake_payload, destination_key().public_key(), kStart);
  // The && keeps *rtt from being read if the proof was refused.
  ASSERT_TRUE(rtt && handle_link_rtt(p.responder, *rtt, kStart));
  for (Link* link : {&p.initiator, &p.responder}) {
    close_link(*link, LinkCloseReason::InitiatorClosed);
    EXPECT_EQ(link->state, LinkState::Closed);
    EXPECT_FALSE(link->ephemeral_keys.has_value());
    EXPECT_FALSE(link->derived_key.has_value());
    EXPECT_FALSE(link->destination_signing_key.has_value());
    EXPECT_FALSE(link->peer_x25519_public.has_value());
    EXPECT_FALSE(link->peer_ed25519_public.has_value());
    EXPECT_FALSE(link_derived_key(*link).has_value());
  }
}

TEST(LinkHandshakeTest, ResponderAndInitiatorEstablishmentTimeoutsFollowHops) {
  struct Case {
    uint8_t hops;
    MonoDuration initiator;
  };
  // Six seconds per hop, with zero hops counted as one: 0 and 1 both give 6 s, and 255 gives 1530
  // s, so the product must not be held in eight bits.
  for (const Case c : {Case{0, 6s}, Case{1, 6s}, Case{5, 30s}, Case{255, 1530s}}) {
    SCOPED_TRACE(static_cast<int>(c.hops));
    EXPECT_EQ(new_link_timers(kStart, c.hops, false).establishment_timeout, c.initiator);
    EXPECT_EQ(new_link_timers(kStart, c.hops, true).establishment_timeout, c.initiator + 360s);
  }
}

// Mutations of valid handshake inputs: every decoder answers with a value and changes
// nothing it must not.
TEST(LinkHandshakeTest, MutatedHandshakeInputs) {
  Pair valid = request_and_proof();
  auto rtt_token = validate_link_proof(valid.initiator, valid.responder.handshake_payload,
                                       destination_key().public_key(), kStart);
  ASSERT_TRUE(rtt_token.has_value());
  const ByteVec corpus[] = {valid.initiator.handshake_payload, valid.responder.handshake_payload, *rtt_token};
  base::Mutator mutator(0x11aa, {std::begin(corpus), std::end(corpus)});
  for (int i = 0; i < 3000; ++i) {
    const ByteVec input = mutator.next();
    (void)parse_link_request_data(input);
    (void)build_link_proof(input, destination_key(), kDestination, 1, kStart);

    // A new pair for each input, because a failed RTT packet still raises the responder's cost and
    // an accepted input would change the state for the next round.
    Pair p = request_and_proof();
    auto proof = validate_link_proof(p.initiator, input, destination_key().public_key(), kStart);
    if (!proof) {
      EXPECT_EQ(p.initiator.state, LinkState::Pending);
      EXPECT_FALSE(p.initiator.derived_key.has_value());
    }
    // Read before the call, since a refused packet must raise the cost by exactly its own length
    // and change the state not at all.
    const uint64_t cost = p.responder.establishment_cost;
    if (!handle_link_rtt(p.responder, input, kStart)) {
      EXPECT_EQ(p.responder.state, LinkState::Handshake);
      EXPECT_EQ(p.responder.establishment_cost, cost + input.size());
    }
  }
}

}  // namespace
}  // namespace rns::link::link_test
