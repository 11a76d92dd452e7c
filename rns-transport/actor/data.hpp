#pragma once
// Data packets: relaying of PLAIN broadcasts for local clients, the special destinations,
// delivery to local destinations and forwarding along the path table, with the reverse
// table that lets the proof find its way back.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// Handles a received DATA packet (hops already updated on receipt).
void process_data_packet(TransportState& state, const ReceivedPacket& packet);

// Where and in which form a packet leaves when it is forwarded.
struct ForwardedPacket {
  uint64_t interface_id = 0;
  base::Bytes raw;
};

// How the forwarded packet relates to the local clients of a shared instance.
struct ForwardSides {
  bool from_local_client = false;  // the receiving interface is a LocalClient
  bool path_is_local = false;      // the path's interface is a LocalClient
  bool local_side = false;         // path_is_local, or the reverse entry came from a LocalClient
};

// The sides of a packet with these flags.
ForwardSides forward_sides(const LocalClientFlags& flags);

// The packet as it must leave along `path`, the live path to its destination, or nothing
// when it is not to be forwarded (back out of its own interface, not addressed to this node,
// no next hop).
std::optional<ForwardedPacket> forward_via_path(const TransportState& state, const ReceivedPacket& packet,
                                                const PathEntry& path, const ForwardSides& sides);

// Ids of the LocalClient interfaces other than `excluded`, in registry order.
std::vector<uint64_t> collect_local_client_interfaces(const std::map<uint64_t, InterfaceHandle>& interfaces,
                                                      uint64_t excluded);

// Renews a live path at `now` after traffic went along it: by its own lifetime, or by the
// default lifetime when that is not positive; the path counts as in use.
void renew_path(PathEntry& path, double now);

// The hash of the well-known PLAIN destination "rnstransport.tunnel.synthesize".
const Hash16& tunnel_synthesize_destination();

}  // namespace rns::transport
