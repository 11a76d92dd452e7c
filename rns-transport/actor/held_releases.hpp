#pragma once
// Announces ingress control holds for a destination this node then asks for itself. Arriving
// after the request, such an announce would have skipped ingress control; held from before it,
// it would wait out the burst while the request's answer, which skips it, takes the path. The
// answer and the announce usually share an emission second, so the announce, released later,
// would be refused as stale and never rebroadcast: what it carried (app data, its rebroadcast
// to the other interfaces) lost. So the node's own request releases them, as if they came now.
//
// The release runs when the command that sent the request ends, so no handler sees the tables
// change under it. An interface whose own request for the destination waits keeps its hold, as
// on arrival: a neighbour asking for the names it floods releases nothing.

#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// Processes a held announce taken out of its hold, past the access-code check and ingress
// control: both judged it when it came.
void process_released_announce(TransportState& state, HeldAnnounce held);

// Notes that this node asked for `destination` itself.
void note_own_path_request(TransportState& state, const Hash16& destination);

// Processes the held announces of the destinations noted since the last call, each as a
// released one, and forgets the notes.
void release_awaited_held_announces(TransportState& state);

}  // namespace rns::transport
