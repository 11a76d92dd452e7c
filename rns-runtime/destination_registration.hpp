#pragma once
// Makes a destination of this node local to the transport and opens the channel its packets
// arrive on, in one call that never waits.

#include <cstddef>
#include <string_view>

#include "base/sync/channel.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/events.hpp"

namespace rns::runtime {

inline constexpr size_t kDestinationChannelCapacity = 256;

// Offers RegisterDestination without waiting and returns the receiving end of the new channel.
// A full or closed inbox drops the registration with a warning; the receiver then never gets
// a packet.
base::Receiver<transport::DestinationEvent> register_destination_with_transport(
    const transport::TransportInbox& inbox, const transport::Hash16& destination_hash, std::string_view name,
    size_t capacity = kDestinationChannelCapacity);

}  // namespace rns::runtime
