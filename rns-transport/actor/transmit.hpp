#pragma once
// Transmit: putting packets on interfaces' transmit queues, one interface or all of them, the
// local-hops rewrite of packets this node originates, and the rule that decides on which
// interfaces an announce may be broadcast. Everything here runs on the actor's task and never
// waits on another task.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "rns-transport/actor/state.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport {

// Puts `frame` (with the interface's access code applied) on the interface's transmit queue
// without waiting. Unknown, non-outbound, offline or closed interfaces get nothing. An offline
// or closed interface is queued for deregistration (logged once): it gets nothing more for the
// rest of the command and is forgotten when the command ends (see deregistration.hpp).
// Without an access code the queue shares the buffer.
void send_to_interface(TransportState& state, uint64_t interface_id, base::Bytes frame);
// The same for bytes the caller keeps: the queue gets a copy.
void send_to_interface(TransportState& state, uint64_t interface_id, base::ByteSpan raw);

// send_to_interface on every outbound interface in registry order, except `excluded` when
// given, with the local hop rewrite applied per interface. Interfaces that take the packet
// unchanged share one buffer.
void broadcast_on_interfaces(TransportState& state, const base::Bytes& raw,
                             std::optional<uint64_t> excluded = std::nullopt);
void broadcast_on_interfaces(TransportState& state, base::ByteSpan raw,
                             std::optional<uint64_t> excluded = std::nullopt);

// True when a packet this node originates must leave on `interface_id` with its hop count
// replaced by `local_hops_delta`.
bool local_hops_rewrite_applies(const TransportState& state, wire::DestinationType destination_type,
                                uint8_t hops, uint64_t interface_id);

// A copy of `raw` with its hop count set to `local_hops_delta`, or, with `wrap` and a transport
// identity, rebuilt as a Header2/TRANSPORT packet carrying that identity.
base::ByteVec rewrite_local_hops(const TransportState& state, base::ByteSpan raw,
                                 const wire::ParsedHeader& parsed, bool wrap);

// Whether an announce of `destination` may be sent on `candidate`, given the interface it
// arrived on (`source`, when there is one).
bool may_broadcast_announce(const TransportState& state, uint64_t candidate, const Hash16& destination,
                            std::optional<uint64_t> source);

}  // namespace rns::transport
