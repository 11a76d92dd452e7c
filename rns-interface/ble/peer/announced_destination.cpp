#include "rns-interface/ble/peer/announced_destination.hpp"

#include "rns-identity/announce.hpp"
#include "rns-wire/packet.hpp"

namespace rns::iface::ble {

std::optional<std::string> announced_destination_hex(base::ByteSpan packet) {
  auto parsed = rns::wire::parse_packet_header(packet);
  if (!parsed || parsed->header.packet_type != rns::wire::PacketType::ANNOUNCE) return std::nullopt;
  // A relayed announce names the far node, not the peer that passed it on.
  if (parsed->header.hops != 0) return std::nullopt;
  const base::Hash16& destination = parsed->header.dest_hash;
  auto announce = rns::identity::unpack_announce(packet.subspan(parsed->header_len), parsed->header.context_flag);
  if (!announce) return std::nullopt;
  auto announcer = rns::identity::validate_announce(*announce, destination);
  if (!announcer) return std::nullopt;
  // A signature alone proves nothing about whose destination it is: the name and key must
  // give the hash, as the transport requires too.
  if (!rns::identity::check_announce_destination(*announce, destination, *announcer, std::nullopt))
    return std::nullopt;
  return base::to_hex(destination);
}

}  // namespace rns::iface::ble
