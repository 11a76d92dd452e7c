#pragma once
// Direct delivery from the messenger's side: the link-delivery engine is made on first need,
// each Direct message opens, reuses or queues on a link to its recipient, a failed start or
// delivery becomes a path rediscovery and a later retry (or the end of the message), and the
// backchannel sends the engine queues are handed to the delivery link manager.
//
// Everything here runs under the manager lock, in the tick.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/routing.hpp"
#include "lxmf-core/message.hpp"

namespace corvanta::runtime {

// Capacity of the channel on which the Direct links' packets arrive.
inline constexpr size_t kDeliveryLinkEventCapacity = 256;
// A cached link idle for longer is replaced rather than reused.
inline constexpr double kDirectLinkIdleLimitSeconds = 600.0;
// The attempt count at which a failed link delivery is not retried.
inline constexpr uint32_t kLinkRetryAttemptLimit = 6;

// Makes the engine when there is none and the router can reach the transport, then the
// backchannel command channel; false only when no engine exists and none can be made.
bool ensure_link_delivery(LxmfManager& manager);

// Starts the Direct delivery of `message` over a new, reused or busy cached link. `router_owned`
// when the router still holds its own record of the message and this is a copy.
void start_direct_delivery(LxmfManager& manager, lxmf::LxmfMessage message, uint8_t hops, bool router_owned,
                           StepRecords& steps);

// True when a retry was scheduled; false when the message failed (the caller reports it).
// `link_started_at` is when the failed link was requested (wall clock, 0 when not known): a path
// learnt after it is kept, and the message goes over it at once.
bool retry_router_owned_after_link_failure(LxmfManager& manager, lxmf::LxmfMessage copy,
                                           const base::Hash16& destination, std::string_view reason,
                                           double link_started_at = 0.0);
bool requeue_after_link_failure(LxmfManager& manager, lxmf::LxmfMessage message, const base::Hash16& destination,
                                std::string_view reason, double link_started_at = 0.0);

// A message that waited on a link that went before its turn: the router's record (or, when the
// router holds none, the message) is due again, untried and unfailed, and goes as soon as a
// path, a link or a backchannel takes it.
void return_untried_message(LxmfManager& manager, lxmf::LxmfMessage message);

// Hands every queued backchannel send to the delivery link manager without waiting; the link
// manager answers the requester's own reply slot.
void pump_backchannel_commands(LxmfManager& manager);

// The interface `interface_id` (any, when not given) has come back after a loss: closes the
// Direct delivery links and backchannels that ran over it (or over an interface not known),
// gives their messages back to the router (no attempt counted, none failed) and asks each of
// their destinations' path again, dropping the one held when it ran over that interface too.
void restart_direct_links_after_reconnect(LxmfManager& manager, std::optional<uint64_t> interface_id = std::nullopt);

// The interface `interface_id` went down: the Direct delivery links and backchannels known to run
// over it are closed at once, a transfer waiting there for its proof included, and their messages
// go back to the router as on a reconnect, so that they go over a live link or a new path as soon
// as there is one instead of after the dead link's retries.
void release_direct_links_after_drop(LxmfManager& manager, uint64_t interface_id);

}  // namespace corvanta::runtime
