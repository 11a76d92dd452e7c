#pragma once
// The link client's one link, as synchronous steps: the link request, the peer's proof, the
// identify and request packets, and every packet of the response wait, including a response
// that arrives as a resource. Each step returns the raw packets to hand to the transport;
// nothing here sends or waits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link-service/link_client/error.hpp"
#include "rns-link/link.hpp"
#include "rns-protocol/resource_inbound.hpp"
#include "rns-wire/packet.hpp"

namespace rns::link_service {

// Stored with the pending request; the client itself waits only for its overall deadline.
inline constexpr std::chrono::seconds kLinkClientRequestTimeout{5};
// Given to a response resource when the link has measured no RTT.
inline constexpr base::MonoDuration kLinkClientFallbackRtt = std::chrono::milliseconds(500);

// What one packet of the response wait gives: packets to send (without waiting: part requests
// and the resource proof), then possibly the end of the query.
struct LinkClientStep {
  std::vector<base::ByteVec> sends;
  std::optional<std::expected<base::ByteVec, LinkClientError>> outcome;
};

class LinkClientSession {
 public:
  // A new initiator link towards `destination_hash`.
  LinkClientSession(const base::Hash16& destination_hash, uint8_t hops, base::MonoInstant now);

  const base::Hash16& link_id() const { return link_.link_id; }
  const link::Link& link() const { return link_; }
  // The request id, once the request packet is built.
  const std::optional<base::Hash16>& request_id() const { return request_id_; }

  // The LINKREQUEST packet.
  base::ByteVec link_request_packet() const;
  // True for a PROOF addressed to this link with a payload.
  bool is_link_proof(base::ByteSpan raw) const;
  // Checks the proof in `raw` against the announced key; gives the RTT packet.
  std::expected<base::ByteVec, LinkClientError> accept_proof(base::ByteSpan raw, const identity::PublicKey& remote,
                                                             base::MonoInstant now);
  // The LINKIDENTIFY packet for `local`.
  std::expected<base::ByteVec, LinkClientError> identify_packet(const identity::Identity& local) const;
  // The REQUEST packet; its truncated packet hash becomes the request id.
  std::expected<base::ByteVec, LinkClientError> request_packet(std::string_view path, base::ByteSpan data,
                                                               double timestamp, base::MonoInstant now);
  // Handles one packet of the response wait.
  LinkClientStep on_packet(base::ByteSpan raw, base::MonoInstant now);
  // Closes the link unless it is closed; the LINKCLOSE packet when the link had a key.
  std::optional<base::ByteVec> close();

 private:
  base::ByteVec link_packet(wire::PacketType type, wire::PacketContext context, base::ByteSpan payload) const;
  std::expected<base::ByteVec, LinkClientError> encrypted_packet(wire::PacketContext context, base::ByteSpan plaintext,
                                                                 std::string_view what) const;
  LinkClientStep on_response(base::ByteSpan payload, base::MonoInstant now);
  LinkClientStep on_link_close(base::ByteSpan payload);
  LinkClientStep on_advertisement(base::ByteSpan payload, base::MonoInstant now);
  LinkClientStep on_part(base::ByteSpan payload, base::MonoInstant now);
  LinkClientStep on_hashmap_update(base::ByteSpan payload, base::MonoInstant now);
  LinkClientStep assemble(const base::Hash32& resource_hash, base::MonoInstant now);
  // The part request of `action` as a packet, when it asks for one.
  void add_part_request(LinkClientStep& step, const protocol::ResourceAction& action) const;

  link::Link link_;
  std::optional<base::Hash16> request_id_;
  std::map<base::Hash32, protocol::InboundResource> resources_;
};

}  // namespace rns::link_service
