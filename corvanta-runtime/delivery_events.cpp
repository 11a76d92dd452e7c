/*
 * Sorts the delivery destination's events between two channels and runs a link manager until
 * shutdown. The routing choice is a plain function without state, which the router's loop calls
 * once for each event it receives. The loop owns the receiver and both senders, so its end is what
 * the readers on either side notice.
 */
#include "corvanta-runtime/delivery_events.hpp"

#include <utility>
#include <variant>

#include "base/sync/select.hpp"
#include <asio/experimental/awaitable_operators.hpp>
#include "rns-wire/packet.hpp"

namespace corvanta::runtime {

DeliveryRoute delivery_route(const rns::transport::DestinationEvent& event, const base::Hash16& delivery_hash) {
  // Tested before the address, because a link request can carry the delivery hash itself and would
  // otherwise look like an inbound packet.
  if (std::holds_alternative<rns::transport::LinkRequest>(event)) return DeliveryRoute::Link;
  if (const auto* packet = std::get_if<rns::transport::InboundPacket>(&event)) {
    const auto parsed = rns::wire::parse_packet_header(packet->raw.span());
    return parsed && parsed->header.dest_hash == delivery_hash ? DeliveryRoute::Inbound : DeliveryRoute::Link;
  }
  return DeliveryRoute::Inbound;
}

asio::awaitable<void> route_delivery_destination_events(base::ShutdownSignal shutdown,
                                                        base::Receiver<rns::transport::DestinationEvent> events,
                                                        base::Sender<rns::transport::DestinationEvent> link_tx,
                                                        base::Sender<rns::transport::DestinationEvent> inbound_tx,
                                                        base::Hash16 delivery_hash) {
  for (;;) {
    auto next = co_await base::select(base::recv_from(events), base::on_shutdown(shutdown));
    // Index 1 is the shutdown branch, in the order the two were passed to select.
    if (next.index() == 1) co_return;
    auto& event = std::get<0>(next);
    if (!event) co_return;
    // Chosen before the event is moved from, and bound by reference so the router keeps its one
    // sender per side.
    const auto& out = delivery_route(*event, delivery_hash) == DeliveryRoute::Inbound ? inbound_tx : link_tx;
    // A reader that is gone loses this event; the other side keeps being served.
    auto sent = co_await out.send(std::move(*event));
    (void)sent;
  }
}

asio::awaitable<void> drive_link_manager(rns::link_service::LinkManager manager, base::ShutdownSignal shutdown,
                                         base::TimerSource& timers) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever ends first cancels the other; the manager and its links go with the loop's frame.
  auto first = shutdown.wait() || rns::link_service::run_link_manager(std::move(manager), timers);
  // The timers are held by reference and must outlive this wait.
  co_await std::move(first);
}

}  // namespace corvanta::runtime
