/*
 * Creates a channel, sends its sending end to the transport inside a registration command, and
 * gives the receiving end to the caller whether or not the command was accepted.
 */
#include "rns-runtime/destination_registration.hpp"

#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "rns-transport/transport_client.hpp"

namespace rns::runtime {

base::Receiver<transport::DestinationEvent> register_destination_with_transport(
    const transport::TransportInbox& inbox, const transport::Hash16& destination_hash, std::string_view name,
    size_t capacity) {
  auto [events_tx, events_rx] = base::channel<transport::DestinationEvent>(capacity);
  auto sent = transport::TransportClient(inbox).try_register_destination(std::string(name), destination_hash,
                                                                          std::move(events_tx));
  if (!sent)
    BASE_LOG(warn, "rns_runtime::link_manager",
             "failed to register destination with transport; packets will not be delivered",
             {"dest", base::to_hex(destination_hash)}, {"err", sent.error().message()});
  // Names from a structured binding are not moved implicitly on return, so the move has to be
  // written out.
  return std::move(events_rx);
}

}  // namespace rns::runtime
