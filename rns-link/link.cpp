/*
 * Runs the handshake of both link ends as functions over a Link record. The initiator calls
 * build_link_request, then validate_link_proof, which checks the answer, derives the key and
 * returns an encrypted round-trip time. The responder calls build_link_proof, then handle_link_rtt
 * with that encrypted time. The initiator therefore goes from Pending through Handshake to Active
 * in one call, while the responder waits in Handshake between two. Nothing here sends or reads the
 * clock: messages are returned or stored in the link, and the time is passed in. close_link ends
 * either side and drops its keys.
 */
#include "rns-link/link.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "base/log.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"

namespace rns::link {
namespace {

constexpr std::string_view kLinkTarget = "rns_link::link";
constexpr MonoDuration kLinkHopTimeout = std::chrono::seconds(6);
constexpr MonoDuration kLinkResponderAllowance = std::chrono::seconds(360);
// Multiplies the round-trip time into a keepalive interval, about 205.7 to 1. An RTT of 1.75 s or
// more reaches the 360 s ceiling, and one under about 24 ms falls to the 5 s floor.
constexpr double kLinkKeepaliveFactor = 360.0 / 1.75;
constexpr double kLinkKeepaliveMinSeconds = 5.0;
constexpr double kLinkKeepaliveMaxSeconds = 360.0;

std::string link_hex(const Hash16& link_id) { return base::to_hex(link_id); }

MonoDuration link_from_seconds(double seconds) {
  return std::chrono::duration_cast<MonoDuration>(std::chrono::duration<double>(seconds));
}

double link_to_seconds(MonoDuration d) { return std::chrono::duration<double>(d).count(); }

// now - then, or zero when `then` lies in the future.
MonoDuration link_elapsed(MonoInstant now, MonoInstant then) {
  return now > then ? now - then : MonoDuration::zero();
}

void link_apply_timers(Link& link, const LinkTimers& timers) {
  link.request_time = timers.request_time;
  link.establishment_timeout = timers.establishment_timeout;
  link.keepalive = timers.keepalive;
  link.stale_time = timers.stale_time;
  link.keepalive_jitter = timers.keepalive_jitter;
  link.last_inbound = timers.last_inbound;
}

void link_set_establishment_rate(Link& link) {
  // The rate stays as it was without an RTT or with one of zero, which would divide by zero. A
  // cost of 250 bytes over 0.5 s gives 500 bytes per second.
  if (link.rtt && *link.rtt > MonoDuration::zero() && link.establishment_cost != 0) {
    link.establishment_rate = static_cast<double>(link.establishment_cost) / link_to_seconds(*link.rtt);
  }
}

void link_recompute_mdu(Link& link) {
  if (link.mtu > 68) link.mdu = link_mdu_for_mtu(link.mtu);
}

// Reads the signalling MTU: 0 means not given; 1-83 cannot carry a link packet.
std::expected<uint32_t, LinkError> link_signalled_mtu(uint32_t raw) {
  if (raw == 0) return kLinkMtu;
  if (raw < kMinLinkMtu) return std::unexpected(LinkError::too_short());
  return raw;
}

// Big-endian, 24 bits. The caller must pass at least three bytes, as the size isn't checked here.
uint32_t link_read_signalling(ByteSpan bytes) {
  return (uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[2];
}

}  // namespace

std::string_view link_state_name(LinkState state) {
  switch (state) {
    case LinkState::Pending:
      return "Pending";
    case LinkState::Handshake:
      return "Handshake";
    case LinkState::Active:
      return "Active";
    case LinkState::Stale:
      return "Stale";
    case LinkState::Closed:
      return "Closed";
  }
  return "Unknown";
}

std::string_view close_reason_name(LinkCloseReason reason) {
  switch (reason) {
    case LinkCloseReason::Timeout:
      return "Timeout";
    case LinkCloseReason::InitiatorClosed:
      return "InitiatorClosed";
    case LinkCloseReason::DestinationClosed:
      return "DestinationClosed";
  }
  return "Unknown";
}

std::string LinkError::message() const {
  switch (kind) {
    case Kind::TooShort:
      return "handshake data too short";
    case Kind::InvalidLength:
      return "invalid handshake data length: " + std::to_string(length);
    case Kind::InvalidSignature:
      return "invalid signature";
    case Kind::KeyDerivation:
      return "key derivation failed: " + inner.message();
    case Kind::UnsupportedMode:
      return "unsupported encryption mode: " + std::to_string(mode);
  }
  return "unknown link error";
}

// Takes 68 off, rounds down to whole 16-byte blocks and takes off one more byte: 500 gives 432,
// then 431. The MTU must be at least 84, which gives 15; the arithmetic is unsigned and would wrap
// below that.
uint64_t link_mdu_for_mtu(uint32_t mtu) { return (uint64_t{mtu} - 68) / 16 * 16 - 1; }

// The X25519 secret and the Ed25519 seed are drawn separately, so neither key can be worked out
// from the other.
LinkKeys generate_link_keys() {
  base::SecretArray<32> secret;
  crypto::random_fill(secret);
  base::SecretArray<32> seed;
  crypto::random_fill(seed);
  LinkKeys keys{secret, crypto::x25519_public_from_private(secret), identity::SigningKey(seed)};
  return keys;
}

Hash16 compute_link_id(const Hash16& destination_hash, ByteSpan request_data) {
  const uint8_t type = 0x02;
  const uint8_t context = 0x00;
  // Bytes past kLinkRequestSize, the signalling, stay out of the hash, so a request has the same
  // id with or without them. Both ends compute the id on their own, so the order of the hashed
  // parts must match too.
  const size_t n = std::min(request_data.size(), kLinkRequestSize);
  const Hash32 full = crypto::full_hash_parts(
      {ByteSpan(&type, 1), ByteSpan(destination_hash), ByteSpan(&context, 1), request_data.first(n)});
  Hash16 id;
  std::copy_n(full.begin(), id.size(), id.begin());
  return id;
}

std::array<uint8_t, 3> pack_signalling(uint8_t mode, uint32_t mtu) {
  // The mode takes the top 3 bits and the MTU the low 21. Mode 1 with MTU 500 is 0x2001F4, sent as
  // 20 01 F4. An MTU above 2,097,151 would lose its high bits to the mask.
  const uint32_t value = (uint32_t{mode} << 21) | (mtu & 0x1FFFFF);
  return {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

std::expected<LinkRequestData, LinkError> parse_link_request_data(ByteSpan request_data) {
  if (request_data.size() < kLinkRequestSize) return std::unexpected(LinkError::too_short());
  // Just two lengths are valid: the bare keys, or the keys with signalling. Anything in between or
  // longer is an invalid length, while less than the keys is too short.
  if (request_data.size() != kLinkRequestSize && request_data.size() != kLinkRequestWithSignalling) {
    return std::unexpected(LinkError::invalid_length(request_data.size()));
  }
  LinkRequestData parsed;
  std::copy_n(request_data.begin(), 32, parsed.x25519_public.begin());
  std::copy_n(request_data.begin() + 32, 32, parsed.ed25519_public.begin());
  // Without signalling, the mode and MTU keep the defaults of LinkRequestData.
  if (request_data.size() == kLinkRequestWithSignalling) {
    const uint32_t value = link_read_signalling(request_data.subspan(kLinkRequestSize));
    parsed.mode = static_cast<uint8_t>(value >> 21);
    // Three bits can hold modes 0 to 7, but only 0 and 1 are known. Refusing here means no keys
    // are generated for a mode that derivation would reject.
    if (parsed.mode > kModeAes256) return std::unexpected(LinkError::unsupported_mode(parsed.mode));
    auto mtu = link_signalled_mtu(value & 0x1FFFFF);
    if (!mtu) return std::unexpected(mtu.error());
    parsed.mtu = *mtu;
  }
  return parsed;
}

// The signer and the verifier both build these bytes here, so a change of order or content breaks
// proofs between the two ends unless both change together. The link id ties a proof to one
// request.
ByteVec proof_signed_data(const Hash16& link_id, ByteSpan x25519_public, const Key32& destination_ed25519,
                          ByteSpan signalling) {
  ByteVec out;
  out.reserve(kProofSignedDataSize);
  base::append(out, link_id);
  base::append(out, x25519_public);
  base::append(out, destination_ed25519);
  base::append(out, signalling);
  return out;
}

// Layout: the 64-byte signature, the 32-byte X25519 key, then 3 signalling bytes.
// validate_link_proof cuts the proof at these offsets.
ByteVec pack_link_proof(const crypto::Signature& signature, const Key32& x25519_public, uint32_t mtu, uint8_t mode) {
  ByteVec out;
  out.reserve(kLinkProofWithSignalling);
  base::append(out, signature);
  base::append(out, x25519_public);
  base::append(out, pack_signalling(mode, mtu));
  return out;
}

LinkTimers new_link_timers(MonoInstant now, std::optional<uint8_t> hops, bool responder) {
  LinkTimers timers;
  timers.request_time = now;
  timers.last_inbound = now;
  // Unknown or zero hops count as one. Three hops give 18 s to an initiator and 378 s to a
  // responder, which gets the extra allowance.
  timers.establishment_timeout = kLinkHopTimeout * std::max<int>(1, hops.value_or(0));
  if (responder) timers.establishment_timeout += kLinkResponderAllowance;
  const double u = sample_keepalive_jitter();
  // No RTT is known yet, so the jitter is scaled from the default interval;
  // update_keepalive_from_rtt replaces it later.
  timers.keepalive_jitter = link_from_seconds(link_to_seconds(kKeepaliveDefault) * u);
  return timers;
}

double sample_keepalive_jitter() {
  // Each thread seeds its own generator once, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  // Starts at the excluded upper bound so that the loop runs at least once. A draw that rounds up
  // to 0.1 is repeated, which keeps the result in [-0.1, 0.1).
  double u = 0.1;
  while (u >= 0.1) u = uniform(rng) * 0.2 - 0.1;
  return u;
}

// Sets the three keepalive values together, as they all scale with the same interval. An RTT of
// 0.5 s gives a keepalive of about 102.9 s, a stale time of about 205.7 s and a jitter of up to
// about 10.3 s either way.
void update_keepalive_from_rtt(Link& link, MonoDuration rtt) {
  const double k =
      std::clamp(link_to_seconds(rtt) * kLinkKeepaliveFactor, kLinkKeepaliveMinSeconds, kLinkKeepaliveMaxSeconds);
  link.keepalive = link_from_seconds(k);
  link.stale_time = link_from_seconds(2 * k);
  link.keepalive_jitter = link_from_seconds(k * sample_keepalive_jitter());
}

Link build_link_request(const Hash16& destination_hash, uint8_t hops, MonoInstant now) {
  BASE_LOG(debug, kLinkTarget, "link.handshake",
           {"destination_hash", base::to_hex(ByteSpan(destination_hash).first(8))},
           {"role", "initiator"}, {"hops", hops});
  Link link;
  link.ephemeral_keys = generate_link_keys();
  ByteVec request;
  request.reserve(kLinkRequestWithSignalling);
  base::append(request, link.ephemeral_keys->x25519_public);
  base::append(request, link.ephemeral_keys->ed25519.public_key());
  base::append(request, pack_signalling(kModeAes256, kLinkMtu));
  // Hashes the very bytes that will be sent, so the responder reaches the same id from what it
  // receives.
  link.link_id = compute_link_id(destination_hash, request);
  link.destination_hash = destination_hash;
  link.initiator = true;
  link.sends_keepalives = true;
  link.state = LinkState::Pending;
  link.hops = hops;
  // The size must be read before the next line moves the request away.
  link.establishment_cost = request.size();
  link.handshake_payload = std::move(request);
  link_apply_timers(link, new_link_timers(now, hops, false));
  return link;
}

std::expected<Link, LinkError> build_link_proof(ByteSpan request_data, const identity::SigningKey& signing_key,
                                                const Hash16& destination_hash, uint8_t hops, MonoInstant now) {
  BASE_LOG(debug, kLinkTarget, "link.handshake",
           {"destination_hash", base::to_hex(ByteSpan(destination_hash).first(8))},
           {"role", "responder"}, {"hops", hops});
  // Parsing comes first, so a malformed request is refused before any key is generated or
  // signature made.
  auto parsed = parse_link_request_data(request_data);
  if (!parsed) return std::unexpected(parsed.error());
  Link link;
  link.link_id = compute_link_id(destination_hash, request_data);
  link.ephemeral_keys = generate_link_keys();
  // The link id salts the derivation, so it has to be set before this call.
  auto key = derive_link_keys(link.ephemeral_keys->x25519_secret, parsed->x25519_public, link.link_id, parsed->mode);
  if (!key) return std::unexpected(LinkError::key_derivation(key.error()));
  // The answer keeps the requested mode but states this end's own MTU, not the smaller of the two.
  // The initiator takes the minimum itself, as this end does below.
  const auto signalling = pack_signalling(parsed->mode, kLinkMtu);
  const ByteVec signed_data = proof_signed_data(link.link_id, link.ephemeral_keys->x25519_public,
                                                signing_key.public_key(), signalling);
  link.handshake_payload = pack_link_proof(signing_key.sign(signed_data), link.ephemeral_keys->x25519_public,
                                           kLinkMtu, parsed->mode);
  link.destination_hash = destination_hash;
  // The key is ready, but the link becomes Active only when handle_link_rtt decrypts a packet,
  // which shows that the initiator derived the same key.
  link.state = LinkState::Handshake;
  link.mode = parsed->mode;
  link.mtu = std::min(parsed->mtu, kLinkMtu);
  link.peer_x25519_public = parsed->x25519_public;
  link.peer_ed25519_public = parsed->ed25519_public;
  link.destination_signing_key = signing_key;
  link.derived_key = std::move(*key);
  // Counts both messages so far: the request received and the proof about to be sent.
  // handle_link_rtt adds the third.
  link.establishment_cost = request_data.size() + kLinkProofWithSignalling;
  link_apply_timers(link, new_link_timers(now, hops, true));
  return link;
}

namespace {

struct LinkProofSignalling {
  std::array<uint8_t, 3> bytes{};
  uint32_t mtu = kLinkMtu;
};

// Step 2 of proof validation: the signalling the proof carries or implies. A refusal leaves
// the link unchanged.
std::expected<LinkProofSignalling, LinkError> link_read_proof_signalling(const Link& link, ByteSpan proof) {
  if (proof.size() < kLinkProofSize) return std::unexpected(LinkError::too_short());
  LinkProofSignalling out;
  // A proof without signalling stands for AES-256 and the default MTU. The implied bytes are
  // filled in all the same, because the signature is checked over them.
  if (proof.size() == kLinkProofSize) {
    if (link.mode != kModeAes256) return std::unexpected(LinkError::invalid_signature());
    out.bytes = pack_signalling(kModeAes256, kLinkMtu);
    return out;
  }
  // The length is above kLinkProofSize here, so this byte exists. Its top 3 bits are the mode:
  // 0x20 gives 1. The responder must echo the requested mode, and a mismatch is reported before a
  // wrong length.
  if ((proof[kLinkProofSize] >> 5) != link.mode) return std::unexpected(LinkError::invalid_signature());
  if (proof.size() != kLinkProofWithSignalling) return std::unexpected(LinkError::invalid_length(proof.size()));
  std::copy_n(proof.begin() + kLinkProofSize, 3, out.bytes.begin());
  const uint32_t raw_mtu = link_read_signalling(out.bytes) & 0x1FFFFF;
  // Zero passes through and means that no MTU was given; link_activate_initiator then leaves the
  // link's MTU alone.
  if (raw_mtu != 0 && raw_mtu < kMinLinkMtu) return std::unexpected(LinkError::too_short());
  out.mtu = raw_mtu;
  return out;
}

// The order matters: the rate is computed from link.rtt, and the MDU from the MTU, so each is set
// before the value that depends on it. The MTU can only shrink here, never grow past what the link
// already had.
void link_activate_initiator(Link& link, MonoDuration rtt, uint32_t proof_mtu, MonoInstant now) {
  link.rtt = rtt;
  link.state = LinkState::Active;
  link.activated_at = now;
  link.last_activation = now;
  BASE_LOG(debug, kLinkTarget, "link state -> Active (initiator)", {"link_id", link_hex(link.link_id)},
           {"rtt_ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count())});
  link_set_establishment_rate(link);
  update_keepalive_from_rtt(link, rtt);
  if (proof_mtu != 0) link.mtu = std::min(link.mtu, proof_mtu);
  link_recompute_mdu(link);
}

}  // namespace

std::expected<ByteVec, LinkError> validate_link_proof(Link& link, ByteSpan proof,
                                                      const Key32& destination_ed25519_public, MonoInstant now) {
  // The state test also turns away a repeated proof once the link has moved on, so a second one
  // can't replace the key.
  if (link.state != LinkState::Pending || !link.ephemeral_keys) return std::unexpected(LinkError::invalid_signature());
  // The link id is known to anyone who saw the request: a proof the destination did not make
  // is ignored, and the link waits for the real one until its establishment time-out.
  auto signalling = link_read_proof_signalling(link, proof);
  if (!signalling) {
    BASE_LOG(debug, kLinkTarget, "link proof ignored", {"link_id", link_hex(link.link_id)},
             {"proof_len", proof.size()}, {"error", signalling.error().message()});
    return std::unexpected(signalling.error());
  }
  const ByteSpan peer_x25519 = proof.subspan(64, 32);
  // Built from this end's link id and the destination key supplied by the caller, so a proof made
  // for another link or by another signer doesn't verify. The peer's X25519 key comes from the
  // proof itself and is unproven until the check below passes.
  const ByteVec signed_data =
      proof_signed_data(link.link_id, peer_x25519, destination_ed25519_public, signalling->bytes);
  crypto::Signature signature;
  std::copy_n(proof.begin(), signature.size(), signature.begin());
  if (!crypto::ed25519_verify(destination_ed25519_public, signed_data, signature)) {
    BASE_LOG(debug, kLinkTarget, "link proof ignored", {"link_id", link_hex(link.link_id)},
             {"proof_len", proof.size()}, {"error", LinkError::invalid_signature().message()});
    return std::unexpected(LinkError::invalid_signature());
  }
  // From here on the proof is known to be the destination's, so the link may change. If derivation
  // then fails, the link stays Pending with only its cost raised.
  link.establishment_cost += proof.size();
  Key32 peer_public;
  std::copy_n(peer_x25519.begin(), 32, peer_public.begin());
  auto key = derive_link_keys(link.ephemeral_keys->x25519_secret, peer_public, link.link_id, link.mode);
  if (!key) return std::unexpected(LinkError::key_derivation(key.error()));
  link.peer_x25519_public = peer_public;
  link.peer_ed25519_public = destination_ed25519_public;
  link.derived_key = std::move(*key);
  link.state = LinkState::Handshake;
  BASE_LOG(debug, kLinkTarget, "link state -> Handshake (initiator)", {"link_id", link_hex(link.link_id)});
  // Covers the time from building the request to receiving the proof, or zero if the clock value
  // passed in is earlier.
  const MonoDuration rtt = link_elapsed(now, link.request_time);
  link_activate_initiator(link, rtt, signalling->mtu, now);
  // The payload is a single float64 of seconds, which handle_link_rtt reads back as one number.
  const ByteVec rtt_plaintext = base::RecordWriter().f64(link_to_seconds(rtt)).take();
  auto token = link_encrypt(*link.derived_key, rtt_plaintext);
  // The only way to get here without a token is an OpenSSL failure; the peer then times out.
  if (!token) return ByteVec{};
  return std::move(*token);
}

bool handle_link_rtt(Link& link, ByteSpan payload, MonoInstant now) {
  // Packets that arrive before the proof is built or after activation are turned away, so a
  // repeated one can't reset the timers.
  if (link.state != LinkState::Handshake) return false;
  link.establishment_cost += payload.size();
  if (!link.derived_key) return false;
  auto plaintext = link_decrypt(*link.derived_key, payload);
  // The link stays in Handshake, so a later packet that does decrypt can still activate it.
  if (!plaintext) return false;
  const MonoDuration measured = link_elapsed(now, link.request_time);
  // A payload that decrypts but holds no number still activates the link, since decryption has
  // shown that the peer has the key. The RTT and keepalive values then stay as they were.
  if (auto received = base::msgpack_number(*plaintext)) {
    // A value that is not finite, negative or beyond the establishment time-out is not an RTT
    // this link could have seen: the measured one holds, so every derived time-out stays finite.
    const bool plausible = std::isfinite(*received) && *received >= 0.0 &&
                           *received <= link_to_seconds(link.establishment_timeout);
    // Takes the larger of the two times: measured 0.4 s and received 0.55 s gives 0.55 s, while a
    // received 0.2 s or NaN leaves 0.4 s.
    const MonoDuration chosen = plausible ? std::max(measured, link_from_seconds(*received)) : measured;
    link.rtt = chosen;
    update_keepalive_from_rtt(link, chosen);
  }
  link.state = LinkState::Active;
  link.activated_at = now;
  link.last_activation = now;
  link_recompute_mdu(link);
  BASE_LOG(debug, kLinkTarget, "link state -> Active (responder)", {"link_id", link_hex(link.link_id)});
  link_set_establishment_rate(link);
  return true;
}

// Returns a copy that wipes itself when destroyed, and that outlives close_link. It is empty until
// the key is derived and again after closing.
std::optional<DerivedLinkKey> link_derived_key(const Link& link) { return link.derived_key; }

void close_link(Link& link, LinkCloseReason reason) {
  BASE_LOG(debug, kLinkTarget, "link state -> Closed", {"link_id", link_hex(link.link_id)},
           {"reason", close_reason_name(reason)});
  link.state = LinkState::Closed;
  // The secret is zeroed while it can still be reached; after the reset there is no access to it.
  if (link.ephemeral_keys) base::secure_zero(link.ephemeral_keys->x25519_secret);
  link.ephemeral_keys.reset();
  if (link.derived_key) link.derived_key->wipe();
  link.derived_key.reset();
  // With these gone, the link can't sign, encrypt or take part in a handshake again. The id, RTT
  // and MTU remain readable. A second call finds every optional empty and just logs and records
  // the state again.
  link.destination_signing_key.reset();
  link.peer_x25519_public.reset();
  link.peer_ed25519_public.reset();
}

}  // namespace rns::link
