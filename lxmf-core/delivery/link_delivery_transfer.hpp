#pragma once
// Sending a session's current message once its link is Active: one encrypted packet whose
// proof the recipient returns, or a resource encrypted with the link key when it is larger.

#include <optional>

#include "lxmf-core/delivery/link_delivery.hpp"

namespace lxmf {

// Plain bytes above which a payload is split into several resource segments.
inline constexpr size_t kDeliveryResourceSplitSize = 1'048'576;
// Bytes a propagated payload gives up from the link's data unit.
inline constexpr size_t kPrepackedOverhead = 112;
// Round-trip time given to a resource while the link has measured none.
inline constexpr base::MonoDuration kDeliveryFallbackRtt = std::chrono::milliseconds(500);

// An event about the session's current delivery (in flight on its link).
LinkDeliveryEvent current_delivery_event(const Hash16& link_id, const LinkDeliverySession& session, double progress,
                                         DeliveryState state, DeliveryStep step);

// Sends LINKIDENTIFY with the manager's identity when identification is on; true when the
// transport took it.
bool send_delivery_link_identify(const LinkDeliveryManager& manager, const Hash16& link_id,
                                 const LinkDeliverySession& session);

// Identifying with an Active link: sends the current message as one packet (AwaitingProof)
// or builds its resource (Transferring); failures leave the session Failed with the reason.
void begin_link_transfer(LinkDeliveryManager& manager, const Hash16& link_id, LinkDeliverySession& session);

// The resource of a payload for the link: first segment as the transfer, the rest as segments.
// Nothing when the link has no key or building fails.
std::optional<rns::protocol::Resource> build_delivery_resource(LinkDeliverySession& session, ByteSpan payload,
                                                               bool compress, base::MonoInstant now);

}  // namespace lxmf
