#pragma once
// Received announces: validation, the path they teach, their rebroadcast and path responses,
// and their hand-over to local clients and announce handlers.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// Validates a received announce and learns from it: path, rebroadcast, known destination,
// waiting requests, local clients and announce handlers.
void process_announce(TransportState& state, const ReceivedPacket& packet);

// Registered, but down for now: a client interface reconnecting to its peer.
bool interface_is_down(const TransportState& state, uint64_t interface_id);

// Puts back the paths that another route stood in for while their interface was down, once
// it is up again (or drops them with an interface that is gone).
void restore_paths_of_returned_interfaces(TransportState& state);

// The announce as this node rebroadcasts it: a Header2/TRANSPORT packet carrying the own
// transport id and `hops`; a plain copy when the header does not parse or there is no
// transport identity.
base::ByteVec build_rebroadcast_packet(const TransportState& state, base::ByteSpan raw, const Hash16& destination,
                                       uint8_t hops);

// The announce as a path response (context PathResponse); nothing when the header does not
// parse or carries 128 hops or more.
std::optional<base::ByteVec> build_path_response_packet(const TransportState& state, base::ByteSpan raw,
                                                        const Hash16& destination, uint8_t hops);

// Sends the rebroadcast form of an announce to every LocalClient interface but the receiving one.
void forward_announce_to_local_clients(TransportState& state, base::ByteSpan raw, const Hash16& destination,
                                       uint8_t hops, uint64_t receiving_interface);

}  // namespace rns::transport
