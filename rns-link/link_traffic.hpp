#pragma once
// Traffic on an established link: identification of the initiator, requests and responses,
// proofs of received packets, resources in flight, the keep-alive watchdog and closing.

#include <array>
#include <chrono>
#include <expected>
#include <string_view>

#include "rns-link/link.hpp"
#include "rns-link/msgpack_value.hpp"

namespace rns::link {

using PublicKey64 = std::array<uint8_t, 64>;

// What link_tick asks the owner to do.
struct LinkTickAction {
  enum class Kind { Idle, SendKeepalive, BecameStale, Teardown, TimedOut };
  Kind kind = Kind::Idle;
  ByteVec close_payload;  // Teardown: the LinkClose token, empty when none could be made

  friend bool operator==(const LinkTickAction&, const LinkTickAction&) = default;
};

struct UnpackedLinkRequest {
  Hash16 request_id{};
  Hash16 path_hash{};
  double timestamp = 0.0;
  ByteVec data;
};

struct LinkResponse {
  Hash16 request_id{};
  ByteVec data;
  bool matched = false;  // a waiting request took this response
};

struct SentLinkRequest {
  ByteVec token;
  Hash16 request_id{};
};

// The LinkIdentify token of an Active initiator link: public key (64) | signature (64).
std::expected<ByteVec, LinkCryptoError> link_identify(const Link& link, const PublicKey64& public_key,
                                                      const identity::SigningKey& signing_key);
// Checks a LinkIdentify payload on an Active link and records the peer's public key.
std::expected<PublicKey64, LinkCryptoError> handle_link_identify(Link& link, ByteSpan payload);

// The Request token for `path` and `data`; files a waiting PendingLinkRequest under its id.
std::expected<SentLinkRequest, LinkCryptoError> link_request(Link& link, std::string_view path, ByteSpan data,
                                                             std::chrono::seconds timeout, double timestamp,
                                                             MonoInstant now);
// The request id, path hash, timestamp and data of a received Request payload.
std::expected<UnpackedLinkRequest, LinkCryptoError> unpack_link_request(const Link& link, ByteSpan payload);
// [request id, data item]: the plaintext of a Response.
ByteVec pack_link_response(const Hash16& request_id, const MsgpackValue& data);
// Decrypts a Response payload and hands it to handle_link_response.
std::expected<LinkResponse, LinkCryptoError> decrypt_link_response(Link& link, ByteSpan payload, MonoInstant now);
// Matches a decrypted response with its pending request; finished requests leave the list.
std::expected<LinkResponse, LinkCryptoError> handle_link_response(Link& link, ByteSpan plaintext, MonoInstant now);

// Packet hash (32) | signature of it (64), signed with the link's own key.
std::expected<ByteVec, LinkCryptoError> link_prove_packet(const Link& link, const Hash32& packet_hash);
// The same for a given state and signing key.
std::expected<ByteVec, LinkCryptoError> link_prove_packet_with_key(LinkState state,
                                                                   const identity::SigningKey& signing_key,
                                                                   const Hash32& packet_hash);
// Forgets a resource in both resource lists.
void link_untrack_resource(Link& link, const Hash32& resource_hash);

// The watchdog: keep-alives, staleness, teardown and establishment time-outs.
LinkTickAction link_tick(Link& link, MonoInstant now);
// The LinkClose token (the link id under the link key); nothing without a key.
std::optional<ByteVec> link_close_payload(const Link& link);
// Closes the link when the payload is the peer's LinkClose for it.
bool handle_link_close(Link& link, ByteSpan payload);

}  // namespace rns::link
