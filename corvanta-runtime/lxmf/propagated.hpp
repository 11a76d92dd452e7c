#pragma once
// Propagated delivery: a message for an absent recipient is deposited at the Offline Inbox
// node. It waits until the node's key and stamp cost and the recipient's key are known, is
// encrypted for the recipient, gets the node's propagation stamp from the router's background
// stamp job, and goes to the node inside the propagation wrapper over a link of its own.
//
// Runs under the manager lock, in the tick.

#include "base/bytes.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/routing.hpp"
#include "lxmf-core/message.hpp"

namespace corvanta::runtime {

// Starts (or prepares) the deposit of `message` at `node`; step records go to `steps`.
void send_via_propagation_node(LxmfManager& manager, lxmf::LxmfMessage message, const base::Hash16& node,
                               StepRecords& steps);
// The wrapper a node takes: [time, [data]] with the one data item.
base::ByteVec pack_propagation_wrapper(double timestamp, base::ByteSpan data);
// Remembers the deposit under way, replacing an older entry for the message.
void record_propagation_in_flight(ByHash32<base::Hash16>& in_flight, const base::Hash32& message_hash,
                                  const base::Hash16& node);
// Fails every message whose propagation stamp search ended without a stamp.
void fail_propagation_stamp_failures(LxmfManager& manager, StepRecords& steps);

}  // namespace corvanta::runtime
