#pragma once
// The two small tasks between the transport and the link managers of the LXMF destinations:
// the router that splits the events of "lxmf.delivery" between its link manager and the
// runtime's inbound packet loop, and the driver of the "lxmf.propagation" link manager.
//
//   base::spawn(ex, route_delivery_destination_events(shutdown, std::move(events), link_tx, inbound_tx, hash));
//   base::spawn(ex, drive_link_manager(std::move(propagation_links), shutdown, timers));

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/shutdown.hpp"
#include "base/timers.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-transport/events.hpp"

namespace corvanta::runtime {

inline constexpr size_t kDeliveryChannelCapacity = 64;
// The delivery destination's packets wait in two channels, the transport's and the link
// manager's, while the link manager works: together they hold more than two full fast resource
// windows (75 parts each) and the packets around them, so a burst is not cut short.
inline constexpr size_t kDeliveryPacketCapacity = 256;

enum class DeliveryRoute { Inbound, Link };

// Where one event of the delivery destination goes: packets addressed to the destination
// itself and every non-link event to the inbound loop; link requests, packets for its links and
// packets whose header does not parse to the link manager.
DeliveryRoute delivery_route(const rns::transport::DestinationEvent& event, const base::Hash16& delivery_hash);

// Forwards each event in arrival order, waiting for room, until the signal fires or the event
// channel closes; a side whose reader is gone loses its events. Ends by closing both channels.
asio::awaitable<void> route_delivery_destination_events(base::ShutdownSignal shutdown,
                                                        base::Receiver<rns::transport::DestinationEvent> events,
                                                        base::Sender<rns::transport::DestinationEvent> link_tx,
                                                        base::Sender<rns::transport::DestinationEvent> inbound_tx,
                                                        base::Hash16 delivery_hash);

// Runs the link manager until the signal fires or its own loop ends, then drops it with its
// links.
asio::awaitable<void> drive_link_manager(rns::link_service::LinkManager manager, base::ShutdownSignal shutdown,
                                         base::TimerSource& timers);

}  // namespace corvanta::runtime
