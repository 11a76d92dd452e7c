/*
 * Answers the transport's request for an announce by building one from the manager's destination
 * and private identity and queueing it back without waiting. Each failure is logged and ends the
 * attempt; nothing here retries or reports to the asker.
 */
#include "rns-link-service/link_manager/announce.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace rns::link_service {

void handle_requested_announce(LinkManager& manager, const transport::AnnounceRequested& request) {
  const bool path_response = request.path_response;
  if (!manager.destination) {
    BASE_LOG(debug, kLinkManagerTarget, "announce requested but no destination is configured",
             {"app_name", request.app_name}, {"path_response", path_response});
    return;
  }
  if (!manager.proof_identity) {
    BASE_LOG(warn, kLinkManagerTarget, "announce requested but no private identity is available",
             {"app_name", request.app_name}, {"path_response", path_response});
    return;
  }
  // A clock set before the epoch gives a negative time, which is raised to 0.
  const double now = std::max(manager.clock->now_timestamp(), 0.0);
  // The tag is a view into the request's own bytes, so the request must outlive the build below.
  std::optional<ByteSpan> tag;
  if (request.tag) tag = ByteSpan(*request.tag);
  auto announce =
      identity::destination_announce(*manager.destination, *manager.proof_identity, path_response, tag, now);
  if (!announce) {
    BASE_LOG(warn, kLinkManagerTarget, "failed to build requested announce", {"error", announce.error().message()},
             {"app_name", request.app_name}, {"path_response", path_response});
    return;
  }
  transport::OutboundPacket packet{base::Bytes(std::move(*announce)), manager.local_destination_hash};
  transport::TransportCommand command = transport::cmd::Outbound{std::move(packet)};
  if (request.attached_interface) {
    // The packet is moved into the new command before the assignment replaces the old one, so the
    // reference into the variant is still good when it is read.
    auto& outbound = std::get<transport::cmd::Outbound>(command);
    command = transport::cmd::OutboundAttached{std::move(outbound.packet), *request.attached_interface};
  }
  auto sent = manager.transport_tx.try_send(std::move(command));
  if (!sent) {
    BASE_LOG(warn, kLinkManagerTarget, "failed to queue requested announce", {"app_name", request.app_name},
             {"path_response", path_response},
             {"err", sent.error().error.is_full() ? "no available capacity" : "channel closed"});
  }
}

}  // namespace rns::link_service
