#pragma once
// The announce queues of all interfaces together: what goes into them (a replay of an
// announce on every interface that may carry it), the node's bound on what they hold, their
// pruning and their service, one announce per interface per pass. Each queued announce
// counts against its source (source_key.hpp): the sources take turns in every queue, and
// past the node's bound the sources holding the most lose their oldest.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "rns-transport/actor/state.hpp"

namespace rns::transport {

// Queues `raw` on the announce queue of every interface that may_broadcast_announce admits
// (given `source`, the interface the announce came from; none for this node's own), except
// where the same packet still waits from an earlier replay; a queue that grows past 16384
// entries loses the oldest of its loudest source, and past the node's
// `queued_announce_budget` the loudest sources of all queues do. Near that bound a replay
// takes no more queues than its source's share (the level the trim would leave it, or the
// last trim's level), found from an interface drawn at random.
void replay_announce(TransportState& state, base::ByteSpan raw, std::optional<uint64_t> source);

// Trims all queues to nine tenths of `queued_announce_budget` once they hold more: every
// source is cut to one level, the highest that fits, taking its oldest entries.
void trim_announce_queues(TransportState& state);

// The announce-table job (every 1 s): due path responses are sent (path_answers.hpp), due
// rebroadcasts queued, and entries rebroadcast twice leave. False when the run spent its time
// on rebroadcasts with some still due: the next pass goes on with them.
bool retransmit_announce_table(TransportState& state, double t);

// Drops entries a day old and cuts each queue to 16384 (every pass).
void prune_announce_queues(TransportState& state, double t);

// Sends the next queued announce of every interface whose announce cap allows it (every pass).
void send_queued_announces(TransportState& state, double t);

// Empties one interface's queue (the interface leaves, or an operator asked).
void drop_announce_queue(TransportState& state, InterfaceHandle& iface);

}  // namespace rns::transport
