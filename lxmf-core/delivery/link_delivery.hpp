#pragma once
// The link-delivery manager: one outbound link per delivery session, opened towards a
// recipient's lxmf.delivery destination (or a propagation node), the packets that arrive on
// those links, and the packets the sessions send.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "lxmf-core/delivery/link_delivery_backchannel.hpp"
#include "lxmf-core/delivery/link_delivery_events.hpp"
#include "lxmf-core/delivery/link_delivery_session.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-protocol/resource_adv.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/events.hpp"
#include "rns-wire/packet.hpp"

namespace lxmf {

// Name under which a delivery link's id is registered with the transport.
inline constexpr std::string_view kDeliveryLinkDestinationName = "lxmf.delivery.link";
// Per hop, for the link to become Active.
inline constexpr double kEstablishmentSecsPerHop = 6.0;
// For the message itself, once the link is Active.
inline constexpr double kDeliveryTimeoutSecs = 360.0;
// A reusable link idle for longer is torn down.
inline constexpr base::MonoDuration kDeliveryLinkIdleLimit = std::chrono::seconds(600);
// A single packet sent on a reused link and not proved in time goes again on a new link: the
// peer may have restarted and forgotten the old one, or the way to it broke, and the message must
// not wait out its whole retry window. The longest such wait: this, or a longer path's
// establishment time-out, up to the link's stale time, so that it comes before the link's own
// stale teardown fails the message.
inline constexpr base::MonoDuration kReusedLinkProofTimeout = std::chrono::seconds(10);
// Within that, the wait follows the link's measured round trip: a full packet and its proof are
// about three times the bytes of the handshake it measured, twice that leaves room for queues on
// the way and for the receiver, which proves a message only once it kept it.
inline constexpr double kReusedLinkProofRttFactor = 6.0;
// However fast the link, a busy receiver (a burst of messages, a slow disk) takes a while to keep one.
inline constexpr base::MonoDuration kReusedLinkProofFloor = std::chrono::seconds(5);

using DeliveryTransport = std::optional<rns::transport::TransportInbox>;

struct LinkDeliveryManager {
  std::unordered_map<Hash16, LinkDeliverySession, base::ArrayHash> sessions;
  // Destination to the link of its reusable session.
  std::unordered_map<Hash16, Hash16, base::ArrayHash> link_cache;
  DeliveryTransport transport_sender;
  // Registered with every new link: the transport delivers the link's packets here.
  std::optional<base::Sender<rns::transport::DestinationEvent>> inbound_sender;
  LinkDeliveryEvents events;
  BackchannelDeliveries backchannel;
  // Link ids whose deregistration the transport has not taken yet; offered again on each poll.
  std::vector<Hash16> pending_deregistrations;
  // Local identity sent on delivery links with LINKIDENTIFY.
  bool identification_enabled = false;
  std::optional<rns::link::PublicKey64> identification_public_key;
  std::optional<rns::identity::SigningKey> identification_signing_key;
  // Monotonic time for timeouts and idle ages; outlives the manager.
  const base::Clock* clock = &base::system_clock();
  // Set by a poll that left work the next poll does at once: a state it set, or a resource
  // with actions beyond the poll's limit. The caller may poll again without waiting its period.
  bool follow_up = false;
  // Whether a path to the destination is known now; set by the caller around a poll, which
  // opens no new link without one. Unset: every destination counts as reachable.
  std::function<bool(const Hash16&)> path_known;
};

struct StartLinkDeliveryError {
  LxmfMessage message;  // handed back unchanged
  bool closed = false;  // the transport inbox is closed, not just full
};

struct DeliveryLinkStatus {
  Hash16 link_id{};
  Hash16 destination{};
  size_t queued = 0;
  bool busy = false;  // state is not Idle
  DeliveryState state = DeliveryState::Idle;
  rns::link::LinkState link_state = rns::link::LinkState::Pending;
  bool idle_expired = false;
};

// What carrying out one resource action came to.
struct LinkSendOutcome {
  enum class Kind { Sent, Nothing, Completed, Error };
  Kind kind = Kind::Nothing;
  std::string error;

  static LinkSendOutcome sent() { return {Kind::Sent, {}}; }
  static LinkSendOutcome nothing() { return {Kind::Nothing, {}}; }
  static LinkSendOutcome completed() { return {Kind::Completed, {}}; }
  static LinkSendOutcome failed(std::string text) { return {Kind::Error, std::move(text)}; }
  friend bool operator==(const LinkSendOutcome&, const LinkSendOutcome&) = default;
};

// Opens a link to `destination` and makes `message` its first delivery; the link id, or the
// message back when the transport inbox cannot take both the registration and the request.
std::expected<Hash16, StartLinkDeliveryError> start_link_delivery(LinkDeliveryManager& manager, LxmfMessage message,
                                                                  const Hash16& destination, uint8_t hops,
                                                                  std::optional<ByteVec> prepacked,
                                                                  bool compress_prepacked, bool reusable);
// Makes the oldest queued delivery current (state Identifying); false when the queue is empty.
bool start_queued_link_delivery(LinkDeliverySession& session, base::MonoInstant now);
// How long the link has been idle: since its creation or its last send, whichever is later.
base::MonoDuration delivery_link_idle(const rns::link::Link& link, base::MonoInstant now);
// The cached reusable link of `destination`, if any.
std::optional<DeliveryLinkStatus> delivery_link_status(const LinkDeliveryManager& manager, const Hash16& destination);

// An LRPROOF for a delivery link, checked against the destination's signing key; true when it
// was the destination's.
bool handle_delivery_link_proof(LinkDeliveryManager& manager, const Hash16& link_id, ByteSpan payload,
                                const rns::crypto::Key32& destination_signing_key);
// A PROOF packet on a delivery link: completes the delivery it proves; true when it verified.
bool handle_delivery_proof(LinkDeliveryManager& manager, const Hash16& link_id, ByteSpan proof);
// A LINKCLOSE on a delivery link (its encrypted payload), or the link gone (no payload).
void handle_delivery_link_close(LinkDeliveryManager& manager, const Hash16& link_id,
                                std::optional<ByteSpan> payload);

// Carries out one action of the session's outbound resource.
LinkSendOutcome send_delivery_link_packet(const Hash16& link_id, LinkDeliverySession& session,
                                          const DeliveryTransport& transport,
                                          const rns::protocol::ResourceAction& action, base::MonoInstant now);
// Offers one packet to the transport without waiting; a full or closed inbox drops it.
// True when the transport took it.
bool send_link_packet(const DeliveryTransport& transport, const Hash16& link_id,
                      const rns::wire::PacketHeader& header, ByteSpan payload);
// Closes the link here and tells the peer with LINKCLOSE when the link still has keys.
void teardown_delivery_link(const DeliveryTransport& transport, const Hash16& link_id, rns::link::Link& link);

// The header of a packet on a delivery link.
rns::wire::PacketHeader delivery_link_header(const Hash16& link_id, rns::wire::PacketType type,
                                             rns::wire::PacketContext context);

}  // namespace lxmf
