/*
 * Builds the delivery and propagation announces in the same three stages: encode the application
 * data, have it signed by the identity, and put a packet header in front. Both packets are checked
 * against the size limit only once complete, because the signed data and header count too. The
 * delivery path may also rotate the caller's ratchet ring before it reads the key to announce. The
 * encoders write element counts ahead of the elements, so each count must match what follows.
 */
#include "lxmf-core/handlers.hpp"

#include <fmt/format.h>

#include "base/msgpack/writer.hpp"
#include "base/text/utf8.hpp"
#include "rns-identity/announce.hpp"
#include "rns-wire/packet.hpp"

namespace lxmf {
namespace {

// Header form 1, broadcast, single destination, announce, no hops.
ByteVec handlers_announce_packet(const Hash16& destination, bool has_ratchet, bool path_response,
                                    const rns::identity::AnnounceData& announce) {
  rns::wire::PacketHeader header;
  header.header_type = rns::wire::HeaderType::Header1;
  // Must agree with whether the announce data contains a ratchet, since the flag tells the reader
  // how to split that data.
  header.context_flag = has_ratchet;
  header.transport_type = rns::wire::TransportType::BROADCAST;
  header.destination_type = rns::wire::DestinationType::SINGLE;
  header.packet_type = rns::wire::PacketType::ANNOUNCE;
  header.context = path_response ? rns::wire::PacketContext::PathResponse : rns::wire::PacketContext::None;
  header.dest_hash = destination;
  ByteVec packet = rns::wire::pack_packet_header(header);
  base::append(packet, rns::identity::pack_announce_data(announce));
  return packet;
}

void handlers_write_capabilities(base::RecordWriter& out, std::string_view status_text) {
  // A status that is refused as too long becomes an empty text, so it does not stop the announce.
  auto status = sanitize_status_text(status_text);
  const std::string text = status ? *status : std::string();
  out.array(3);
  out.u64(1);
  out.u64(kCapabilityFlags);
  out.map(1);
  out.text("s");
  out.text(text);
}

}  // namespace

std::expected<std::string, AnnounceBuildError> sanitize_status_text(std::string_view status) {
  std::string cleaned;
  cleaned.reserve(status.size());
  for (char c : status) {
    if (c == '\0') continue;
    cleaned.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  }
  // Trimming follows the replacement, so line breaks at either end disappear as well. The limit
  // counts bytes after that: 50 letters and two line feeds pass, 51 letters do not.
  const std::string_view trimmed = base::trim_white_space(cleaned);
  if (trimmed.size() > kStatusTextLimit) {
    return std::unexpected(AnnounceBuildError{fmt::format("Status must be {} UTF-8 bytes or less", kStatusTextLimit)});
  }
  // The trimmed view points into the local string, so the result has to be a copy.
  return std::string(trimmed);
}

ByteVec build_delivery_app_data(const DeliveryAnnounceInputs& inputs) {
  base::RecordWriter out;
  // The count covers name, cost and the fixed list, plus the capability block when it is on.
  out.array(inputs.capabilities_on ? 4 : 3);
  if (inputs.display_name.empty()) {
    out.nil();
  } else {
    out.bin(inputs.display_name);
  }
  const uint8_t cost = inputs.inbound_stamp_cost;
  // Costs 0 and 255 are announced as nil, just as when the stamp cost is switched off.
  if (inputs.stamp_cost_enabled && cost >= 1 && cost <= 254) {
    out.u64(cost);
  } else {
    out.nil();
  }
  out.array(1);
  out.u64(0);
  if (inputs.capabilities_on) handlers_write_capabilities(out, inputs.status_text);
  return out.take();
}

std::expected<ByteVec, AnnounceBuildError> build_delivery_announce(const rns::identity::Identity& identity,
                                                                   const DeliveryAnnounceInputs& inputs,
                                                                   bool path_response,
                                                                   const std::function<void()>& save_crypto_state,
                                                                   const base::Clock& clock) {
  std::optional<rns::crypto::Key32> ratchet;
  if (inputs.ratchets) {
    // Rotation comes before the key is read, so the announce carries the new ratchet, and the save
    // callback runs before the packet exists. If a later step fails, the ring stays rotated.
    if (rns::identity::ratchet_rotation_due(*inputs.ratchets, clock.now_timestamp())) {
      rns::identity::rotate_ratchet(*inputs.ratchets, clock);
      if (save_crypto_state) save_crypto_state();
    }
    ratchet = rns::identity::ratchet_public_key(*inputs.ratchets);
  }
  const ByteVec app_data = build_delivery_app_data(inputs);
  auto announce = rns::identity::build_announce(identity, "lxmf.delivery", ByteSpan(app_data), ratchet, clock);
  if (!announce) return std::unexpected(AnnounceBuildError{"Failed to create announce: " + announce.error().message()});
  ByteVec packet =
      handlers_announce_packet(inputs.delivery_destination_hash, ratchet.has_value(), path_response, *announce);
  // A packet of exactly 500 bytes is still accepted.
  if (packet.size() > kAnnouncePacketLimit) {
    return std::unexpected(AnnounceBuildError{
        fmt::format("Announce packet exceeds Reticulum MTU ({} > {})", packet.size(), kAnnouncePacketLimit)});
  }
  return packet;
}

ByteVec build_propagation_app_data(const PropagationAnnounceInputs& inputs, double now) {
  base::RecordWriter out;
  out.array(7);
  out.boolean(false);
  // Converting a negative double to an unsigned integer is undefined, so values that are not above
  // zero become 0. Fractions are cut off: 12.9 is written as 12.
  out.u64(now > 0.0 ? static_cast<uint64_t>(now) : 0);
  out.boolean(inputs.propagation_enabled);
  out.u64(inputs.transfer_limit);
  out.u64(inputs.sync_limit);
  out.array(3);
  out.u64(inputs.stamp_cost);
  out.u64(inputs.second_cost);
  out.u64(inputs.peering_cost);
  // Without metadata an empty map is still written, which keeps the array at seven elements.
  out.map(inputs.node_metadata ? 1 : 0);
  if (inputs.node_metadata) {
    out.u64(0);
    out.bin(*inputs.node_metadata);
  }
  return out.take();
}

std::expected<ByteVec, AnnounceBuildError> build_propagation_announce(const rns::identity::Identity& identity,
                                                                      const PropagationAnnounceInputs& inputs,
                                                                      const base::Clock& clock) {
  const ByteVec app_data = build_propagation_app_data(inputs, clock.now_timestamp());
  auto announce =
      rns::identity::build_announce(identity, "lxmf.propagation", ByteSpan(app_data), std::nullopt, clock);
  if (!announce) {
    return std::unexpected(AnnounceBuildError{"Failed to create propagation announce: " + announce.error().message()});
  }
  // No ratchet was passed to build_announce above, so the ratchet flag must be false here.
  ByteVec packet = handlers_announce_packet(inputs.propagation_destination_hash, false, false, *announce);
  if (packet.size() > kAnnouncePacketLimit) {
    return std::unexpected(AnnounceBuildError{fmt::format("Propagation announce packet exceeds Reticulum MTU ({} > {})",
                                                          packet.size(), kAnnouncePacketLimit)});
  }
  return packet;
}

}  // namespace lxmf
