#pragma once
// Packets that arrive on delivery links, handed to the session of their link by context and
// type: proofs, resource requests and proofs, keep-alives, closes and data.

#include <functional>
#include <optional>

#include "base/sync/channel.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"

namespace lxmf {

// The signing key of a delivery destination whose identity is known here.
using DeliveryKeyLookup = std::function<std::optional<rns::crypto::Key32>(const Hash16& destination)>;

// Plaintext of a DATA packet that arrived on a delivery link: the same item the link manager
// gives for links peers open, so both fill the runtime's one link-data channel.
using DeliveryLinkData = rns::link_service::ReceivedLinkData;

struct DeliveryDispatch {
  DeliveryKeyLookup known_key;
  // Where received plaintext goes; absent, full or closed leaves the packet unproven.
  std::optional<base::Sender<DeliveryLinkData>> inbound_link_data;
};

// One packet on a delivery link; unparsable packets and packets for no session are dropped.
// `interface_id`, when not 0, is the interface it came in on: the session's from then on, once
// the packet has decrypted under the link's key or its proof has verified.
void dispatch_delivery_link_packet(LinkDeliveryManager& manager, ByteSpan raw, const DeliveryDispatch& dispatch,
                                   uint64_t interface_id = 0);
// Every event waiting on the delivery links' receiver, in arrival order.
void dispatch_delivery_link_events(LinkDeliveryManager& manager,
                                   base::Receiver<rns::transport::DestinationEvent>& inbound,
                                   const DeliveryDispatch& dispatch);
// Stores the progress of the session's outbound resource when it moved on by a whole percent
// (or reached 0.99) and queues a progress event with the stored value.
void note_delivery_resource_progress(LinkDeliveryManager& manager, const Hash16& link_id,
                                     LinkDeliverySession& session);

}  // namespace lxmf
