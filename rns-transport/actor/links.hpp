#pragma once
// Link requests and the packets of relayed links.

#include <string_view>

#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// Delivers a link request to a local destination or forwards it along the path table,
// recording the link in the link table.
void process_link_request(TransportState& state, const ReceivedPacket& packet);

// Carries a packet addressed to a relayed link between the link's two interfaces. Returns
// whether the packet was consumed (carried or refused); `packet_kind` is logged.
bool transport_link_packet(TransportState& state, const ReceivedPacket& packet, std::string_view packet_kind);

}  // namespace rns::transport
