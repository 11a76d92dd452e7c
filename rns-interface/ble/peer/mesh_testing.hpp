#pragma once
// Packets the mesh tests feed to a node.

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-wire/packet.hpp"

#include <optional>
#include <string>
#include <vector>

namespace rns::iface::ble::testing {

inline constexpr const char* kMeshTestAppName = "corvanta.ble.test";

// A signed announce of `id`, as a node sends it.
// `hops` above 0: as a node that relayed it passes it on.
inline base::ByteVec mesh_test_announce(const rns::identity::Identity& id, uint8_t hops = 0) {
  base::ManualClock at(1.7e9);
  auto data = rns::identity::build_announce(id, kMeshTestAppName, std::nullopt, std::nullopt, at);
  rns::wire::PacketHeader header;
  header.packet_type = rns::wire::PacketType::ANNOUNCE;
  header.dest_hash = rns::identity::destination_hash(kMeshTestAppName, id.hash());
  header.hops = hops;
  base::ByteVec raw = rns::wire::pack_packet_header(header);
  base::append(raw, rns::identity::pack_announce_data(*data));
  return raw;
}

// The destination `mesh_test_announce` of `id` names, in hexadecimal.
inline std::string mesh_test_destination_hex(const rns::identity::Identity& id) {
  return base::to_hex(rns::identity::destination_hash(kMeshTestAppName, id.hash()));
}

// The events of one kind, in order.
template <typename Kind>
std::vector<Kind> events_of_kind(const std::vector<peer::BlePeerEvent>& events) {
  std::vector<Kind> out;
  for (const auto& e : events)
    if (auto* k = std::get_if<Kind>(&e)) out.push_back(*k);
  return out;
}

}  // namespace rns::iface::ble::testing
