#pragma once
// The link record and its handshake: the request an initiator sends, the proof a destination
// answers with, the RTT packet that activates both ends. Every operation changes one link its
// owner holds and returns what the owner must send; nothing here sends, waits or locks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link/key_derivation.hpp"

namespace rns::link {

using base::ByteSpan;
using base::ByteVec;
using base::Hash16;
using base::Hash32;
using base::MonoDuration;
using base::MonoInstant;
using rns::crypto::Key32;

enum class LinkState : uint8_t { Pending = 0, Handshake = 1, Active = 2, Stale = 3, Closed = 4 };
enum class LinkCloseReason : uint8_t { Timeout = 0, InitiatorClosed = 1, DestinationClosed = 2 };

// "Pending", "Handshake", ...
std::string_view link_state_name(LinkState state);
// "Timeout", "InitiatorClosed" or "DestinationClosed".
std::string_view close_reason_name(LinkCloseReason reason);

inline constexpr uint32_t kLinkMtu = 500;
inline constexpr uint64_t kLinkMdu = 431;
// Smallest MTU whose MDU can carry a byte: floor((84 - 68) / 16) * 16 - 1 = 15.
inline constexpr uint32_t kMinLinkMtu = 84;
inline constexpr size_t kLinkRequestSize = 64;
inline constexpr size_t kLinkRequestWithSignalling = 67;
inline constexpr size_t kLinkProofSize = 96;
inline constexpr size_t kLinkProofWithSignalling = 99;
inline constexpr size_t kProofSignedDataSize = 83;
inline constexpr MonoDuration kKeepaliveDefault = std::chrono::seconds(360);
inline constexpr MonoDuration kStaleTimeDefault = std::chrono::seconds(720);
inline constexpr MonoDuration kKeepaliveMin = std::chrono::seconds(5);

// The largest plaintext of one link packet at `mtu` (which must exceed 68).
uint64_t link_mdu_for_mtu(uint32_t mtu);

// A link end's ephemeral keys; the X25519 secret and the signing seed wipe themselves.
struct LinkKeys {
  base::SecretArray<32> x25519_secret;
  Key32 x25519_public{};
  identity::SigningKey ed25519;
};

// A fresh X25519 pair and Ed25519 signing key from the secure random source.
LinkKeys generate_link_keys();

struct PendingLinkRequest {
  Hash16 request_id{};
  Hash16 link_id{};
  MonoInstant sent_at{};
  std::chrono::seconds timeout{0};
  uint8_t status = 0;  // 0 waiting, 4 response received
  std::optional<ByteVec> response;
  std::optional<MonoDuration> response_time;
};
inline constexpr uint8_t kRequestWaiting = 0;
inline constexpr uint8_t kRequestAnswered = 4;

struct Link;
using LinkDataCallback = std::function<void(ByteSpan)>;
using LinkIdentifiedCallback = std::function<void(const Link&, const std::array<uint8_t, 64>&)>;
using LinkEventCallback = std::function<void(const Link&)>;

// The initial timer fields of a link.
struct LinkTimers {
  MonoInstant request_time{};
  MonoDuration establishment_timeout{};
  MonoDuration keepalive = kKeepaliveDefault;
  MonoDuration stale_time = kStaleTimeDefault;
  MonoDuration keepalive_jitter{};  // signed: the jitter keeps the sign of its draw
  MonoInstant last_inbound{};
};

struct Link {
  Hash16 link_id{};
  Hash16 destination_hash{};
  bool initiator = false;
  bool sends_keepalives = false;
  LinkState state = LinkState::Pending;
  uint8_t mode = kModeAes256;
  uint32_t mtu = kLinkMtu;
  uint64_t mdu = kLinkMdu;
  std::optional<uint8_t> hops;
  std::optional<LinkKeys> ephemeral_keys;
  std::optional<identity::SigningKey> destination_signing_key;
  std::optional<Key32> peer_x25519_public;
  std::optional<Key32> peer_ed25519_public;
  std::optional<DerivedLinkKey> derived_key;
  std::optional<std::array<uint8_t, 64>> remote_identity;
  bool identified = false;
  ByteVec handshake_payload;
  uint64_t establishment_cost = 0;
  std::optional<double> establishment_rate;

  MonoInstant request_time{};
  MonoDuration establishment_timeout{};
  MonoDuration keepalive = kKeepaliveDefault;
  MonoDuration stale_time = kStaleTimeDefault;
  MonoDuration keepalive_jitter{};
  MonoInstant last_inbound{};
  std::optional<MonoInstant> last_outbound, last_keepalive, last_proof, last_activation, activated_at, stale_since;
  std::optional<MonoDuration> rtt;

  uint64_t tx_bytes = 0, rx_bytes = 0, tx_packets = 0, rx_packets = 0;

  LinkDataCallback on_data;
  LinkIdentifiedCallback on_identified;
  LinkEventCallback on_established;
  LinkEventCallback on_closed;

  std::vector<PendingLinkRequest> pending_requests;
  std::vector<Hash32> inbound_resource_hashes;
  std::vector<Hash32> outbound_resource_hashes;
};

struct LinkError {
  enum class Kind { TooShort, InvalidLength, InvalidSignature, KeyDerivation, UnsupportedMode };
  Kind kind;
  size_t length = 0;               // InvalidLength
  uint8_t mode = 0;                // UnsupportedMode
  KeyDerivationError inner{};      // KeyDerivation

  static LinkError too_short() { return {Kind::TooShort}; }
  static LinkError invalid_length(size_t n) { return {Kind::InvalidLength, n}; }
  static LinkError invalid_signature() { return {Kind::InvalidSignature}; }
  static LinkError key_derivation(KeyDerivationError e) { return {Kind::KeyDerivation, 0, 0, e}; }
  static LinkError unsupported_mode(uint8_t m) { return {Kind::UnsupportedMode, 0, m}; }

  std::string message() const;
  friend bool operator==(const LinkError&, const LinkError&) = default;
};

// What a link request says about the initiator and the link it asks for.
struct LinkRequestData {
  Key32 x25519_public{};
  Key32 ed25519_public{};
  uint32_t mtu = kLinkMtu;  // as signalled (a 0 reads as 500); the responder caps it at 500
  uint8_t mode = kModeAes256;
};

// The 16-byte link id: truncated SHA-256 of 0x02 | destination hash | 0x00 | request[0..64).
Hash16 compute_link_id(const Hash16& destination_hash, ByteSpan request_data);
// The three signalling bytes: mode in the top 3 bits, MTU in the low 21.
std::array<uint8_t, 3> pack_signalling(uint8_t mode, uint32_t mtu);
// Parses request data of 64 or 67 bytes; refuses modes above 1 and MTUs of 1-83.
std::expected<LinkRequestData, LinkError> parse_link_request_data(ByteSpan request_data);
// Signature (64) | X25519 public (32) | signalling (3).
ByteVec pack_link_proof(const crypto::Signature& signature, const Key32& x25519_public, uint32_t mtu, uint8_t mode);
// Link id (16) | responder X25519 public (32) | destination Ed25519 public (32) | signalling (3).
ByteVec proof_signed_data(const Hash16& link_id, ByteSpan x25519_public, const Key32& destination_ed25519,
                          ByteSpan signalling);
// The timer fields of a new link; `responder` adds the 360 s allowance to the time-out.
LinkTimers new_link_timers(MonoInstant now, std::optional<uint8_t> hops, bool responder);
// A uniform draw in [-0.1, 0.1) for the keep-alive jitter.
double sample_keepalive_jitter();
// Keep-alive and stale time from a measured RTT, with fresh jitter.
void update_keepalive_from_rtt(Link& link, MonoDuration rtt);

// A new initiator link in Pending; its handshake_payload is the 67-byte request data.
Link build_link_request(const Hash16& destination_hash, uint8_t hops, MonoInstant now);
// A new responder link in Handshake for received request data; handshake_payload is the proof.
std::expected<Link, LinkError> build_link_proof(ByteSpan request_data, const identity::SigningKey& signing_key,
                                                const Hash16& destination_hash, uint8_t hops, MonoInstant now);
// Checks the destination's proof on a Pending initiator link; gives the RTT payload to send.
// A refused proof leaves the link as it was, still waiting for the destination's own.
std::expected<ByteVec, LinkError> validate_link_proof(Link& link, ByteSpan proof,
                                                      const Key32& destination_ed25519_public, MonoInstant now);
// Activates a responder link from the initiator's RTT packet; false changes only the cost.
bool handle_link_rtt(Link& link, ByteSpan payload, MonoInstant now);
// A copy of the session key; nothing before the handshake.
std::optional<DerivedLinkKey> link_derived_key(const Link& link);
// Closes the link and wipes its keys at once; sends nothing.
void close_link(Link& link, LinkCloseReason reason);

}  // namespace rns::link
