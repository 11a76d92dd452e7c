/*
 * Queues destinations in the transport state and, on a later call, takes their held announces out
 * of the interfaces' stores and sends them through the inbound pipeline again as released frames.
 * Noting only appends to the list, so the interface tables stay untouched until the release call
 * drains it.
 */
#include "rns-transport/actor/held_releases.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rns-transport/actor/deregistration.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/log_targets.hpp"

namespace rns::transport {

void process_released_announce(TransportState& state, HeldAnnounce held) {
  InboundFrame frame;
  frame.raw = std::move(held.raw);
  frame.interface_id = held.interface_id;
  frame.released_from_hold = true;
  process_inbound_packet(state, std::move(frame));
}

void note_own_path_request(TransportState& state, const Hash16& destination) {
  state.own_requests_to_release.push_back(destination);
}

void release_awaited_held_announces(TransportState& state) {
  if (state.own_requests_to_release.empty()) return;  // the usual case, once per command
  // Emptying the member first means a note added during processing waits for the next call and
  // cannot grow the vector being walked.
  std::vector<Hash16> destinations = std::exchange(state.own_requests_to_release, {});
  for (const Hash16& destination : destinations) {
    auto discovery = state.discovery_requests.find(destination);
    std::vector<HeldAnnounce> released;
    for (auto& [id, iface] : state.interfaces) {
      if (discovery != state.discovery_requests.end() && discovery->second.interface_id == id) continue;
      if (deregistration_pending(state, id)) continue;
      if (!iface.ingress.ingress_held.contains(destination)) continue;
      if (auto held = iface.ingress.ingress_held.take(destination)) released.push_back(std::move(*held));
    }
    // Processed only after the walk over the interfaces: the pipeline gets the whole state to
    // change, and a change to the registry could invalidate that loop's iterators.
    for (HeldAnnounce& held : released) {
      BASE_LOG(debug, kInboundTarget, "held announce released: this node asked for its destination",
               {"dest", hex(held.destination_hash)}, {"interface", held.interface_id});
      process_released_announce(state, std::move(held));
    }
  }
}

}  // namespace rns::transport
