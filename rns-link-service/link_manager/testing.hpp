#pragma once
// A link manager on a manual clock with its transport inbox and event channel in the test's
// hands, and an initiator that links to it by calling the manager's handlers directly.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "rns-link-service/link_manager/events.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-link-service/link_manager/packets.hpp"
#include "rns-link/link.hpp"
#include "rns-wire/packet.hpp"

namespace rns::link_service::lm_testing {

inline constexpr uint64_t kRigInterface = 9;

struct ManagerRig {
  explicit ManagerRig(size_t transport_capacity = 256, bool full_identity = true)
      : transport(base::channel<transport::TransportCommand>(transport_capacity)),
        events(base::channel<transport::DestinationEvent>(64)),
        manager(make_manager(full_identity)) {}

  LinkManager make_manager(bool full_identity) {
    if (full_identity) {
      return LinkManager::create(transport.first, std::move(events.second), identity, "test.service", std::nullopt,
                                 clock);
    }
    auto public_only = identity::identity_from_public_key(identity.public_key());
    return LinkManager::create(transport.first, std::move(events.second), *public_only, "test.service",
                               identity.signing_key(), clock);
  }

  // Every command the manager queued since the last call.
  std::vector<transport::TransportCommand> sent() {
    std::vector<transport::TransportCommand> out;
    while (auto command = transport.second.try_recv()) out.push_back(std::move(*command));
    return out;
  }

  // The raw packets among the commands queued since the last call.
  std::vector<base::Bytes> sent_packets() {
    std::vector<base::Bytes> out;
    for (auto& command : sent()) {
      if (auto* attached = std::get_if<transport::cmd::OutboundAttached>(&command)) out.push_back(attached->packet.raw);
      if (auto* outbound = std::get_if<transport::cmd::Outbound>(&command)) out.push_back(outbound->packet.raw);
    }
    return out;
  }

  void receive(base::ByteSpan raw) { handle_inbound_link_packet(manager, base::Bytes(raw)); }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  identity::Identity identity = identity::identity_generate();
  std::pair<base::Sender<transport::TransportCommand>, base::Receiver<transport::TransportCommand>> transport;
  std::pair<base::Sender<transport::DestinationEvent>, base::Receiver<transport::DestinationEvent>> events;
  LinkManager manager;
};

inline ByteVec lm_packet(const Hash16& destination, wire::PacketType type, wire::PacketContext context,
                         base::ByteSpan payload, uint8_t hops = 0,
                         wire::DestinationType destination_type = wire::DestinationType::LINK) {
  wire::PacketHeader header;
  header.packet_type = type;
  header.destination_type = destination_type;
  header.context = context;
  header.hops = hops;
  header.dest_hash = destination;
  ByteVec raw = wire::pack_packet_header(header);
  base::append(raw, payload);
  return raw;
}

inline ByteVec link_request_raw(const Hash16& destination, base::ByteSpan request_data, uint8_t hops = 0) {
  return lm_packet(destination, wire::PacketType::LINKREQUEST, wire::PacketContext::None, request_data, hops,
                   wire::DestinationType::SINGLE);
}

// Hands a link request to the manager; gives the initiator's link, Pending.
inline link::Link request_link(ManagerRig& rig, uint8_t hops = 0) {
  link::Link initiator = link::build_link_request(rig.manager.local_destination_hash, 1, rig.clock->now_mono());
  transport::LinkRequest request{base::Bytes(link_request_raw(rig.manager.local_destination_hash,
                                                              initiator.handshake_payload, hops)),
                                 kRigInterface};
  handle_link_event(rig.manager, std::move(request));
  return initiator;
}

// The LRPROOF for `link_id` among `packets`; nothing when the manager sent none.
inline std::optional<base::Bytes> find_link_proof(const std::vector<base::Bytes>& packets, const Hash16& link_id) {
  for (const base::Bytes& raw : packets) {
    auto parsed = wire::parse_packet_header(raw.span());
    if (parsed && parsed->header.dest_hash == link_id && parsed->header.context == wire::PacketContext::Lrproof) {
      return raw;
    }
  }
  return std::nullopt;
}

// Completes the initiator's side with the manager's proof: the RTT packet makes both ends Active.
inline void complete_link(ManagerRig& rig, link::Link& initiator, const base::Bytes& proof) {
  auto rtt = link::validate_link_proof(initiator, proof.span().subspan(19), rig.identity.ed25519_public(),
                                       rig.clock->now_mono());
  rig.receive(lm_packet(initiator.link_id, wire::PacketType::DATA, wire::PacketContext::Lrrtt, *rtt));
}

// A link to the manager, Active at both ends; the commands sent on the way are taken.
inline link::Link establish_link(ManagerRig& rig) {
  link::Link initiator = request_link(rig);
  auto proof = find_link_proof(rig.sent_packets(), initiator.link_id);
  complete_link(rig, initiator, proof.value());
  return initiator;
}

}  // namespace rns::link_service::lm_testing
