#pragma once
// Test support for the inbound steps: real announces, link requests and link proofs, and a
// fixture that feeds frames to the pipeline and reads destination channels.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/sync/channel.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/inbound.hpp"

namespace rns::transport::testing {

struct AnnounceSpec {
  uint8_t hops = 0;
  std::optional<Hash16> transport_id;  // present: Header2 as relayed by that node
  bool path_response = false;
  bool ratchet = false;
  std::optional<base::ByteVec> app_data = base::ByteVec{'h', 'i'};
};

// A destination that announces itself.
struct Announcer {
  explicit Announcer(std::string aspect_name = "corvanta.test")
      : name(std::move(aspect_name)), dest(identity::destination_hash(name, id.hash())) {}

  // A signed announce packet emitted at Unix time `emitted`.
  base::ByteVec announce(double emitted, const AnnounceSpec& spec = {}) const {
    base::ManualClock at(emitted);
    std::optional<identity::Key32> ratchet;
    if (spec.ratchet) ratchet = crypto::x25519_public_from_private(identity::Key32{9});
    std::optional<base::ByteSpan> app_data;
    if (spec.app_data) app_data = base::ByteSpan(*spec.app_data);
    auto data = identity::build_announce(id, name, app_data, ratchet, at);
    wire::PacketHeader header;
    header.header_type = spec.transport_id ? wire::HeaderType::Header2 : wire::HeaderType::Header1;
    header.transport_type = spec.transport_id ? wire::TransportType::TRANSPORT : wire::TransportType::BROADCAST;
    header.transport_id = spec.transport_id;
    header.context_flag = spec.ratchet;
    header.destination_type = wire::DestinationType::SINGLE;
    header.packet_type = wire::PacketType::ANNOUNCE;
    header.context = spec.path_response ? wire::PacketContext::PathResponse : wire::PacketContext::None;
    header.hops = spec.hops;
    header.dest_hash = dest;
    base::ByteVec raw = wire::pack_packet_header(header);
    base::append(raw, identity::pack_announce_data(*data));
    return raw;
  }

  KnownDestination known() const {
    KnownDestination record;
    record.destination_hash = dest;
    record.public_key = id.public_key();
    return record;
  }

  identity::Identity id = identity::identity_generate();
  std::string name;
  Hash16 dest;
};

// `raw` as relayed by the node `transport_id`: the same packet behind a Header2 header.
inline base::ByteVec relayed_copy(base::ByteSpan raw, uint8_t hops, const Hash16& transport_id) {
  auto parsed = wire::parse_packet_header(raw);
  wire::PacketHeader header = parsed->header;
  header.header_type = wire::HeaderType::Header2;
  header.transport_type = wire::TransportType::TRANSPORT;
  header.transport_id = transport_id;
  header.hops = hops;
  base::ByteVec out = wire::pack_packet_header(header);
  base::append(out, raw.subspan(parsed->header_len));
  return out;
}

// A link request (two 32-byte keys) to `dest`, as the initiator sends it.
inline base::ByteVec link_request(const Hash16& dest, std::optional<Hash16> transport_id = std::nullopt,
                                  uint8_t hops = 0, uint8_t fill = 0x11) {
  PacketSpec spec;
  spec.type = wire::PacketType::LINKREQUEST;
  spec.dest = dest;
  spec.transport_id = transport_id;
  spec.hops = hops;
  spec.payload = base::ByteVec(64, fill);
  return make_packet(spec);
}

// A link proof for `link_id` signed by `signer`, the link's destination: 96 bytes, or 99 with
// signalling bytes.
inline base::ByteVec link_proof(const identity::Identity& signer, const Hash16& link_id, bool signalling = false,
                                uint8_t hops = 0) {
  const base::ByteVec responder_key(32, 0x42);
  base::ByteVec signed_data(link_id.begin(), link_id.end());
  base::append(signed_data, responder_key);
  base::append(signed_data, signer.ed25519_public());
  const base::ByteVec signalling_bytes = {0x01, 0x02, 0x03};
  if (signalling) base::append(signed_data, signalling_bytes);
  base::ByteVec payload(64);
  const auto signature = identity::identity_sign(signer, signed_data);
  std::copy(signature->begin(), signature->end(), payload.begin());
  base::append(payload, responder_key);
  if (signalling) base::append(payload, signalling_bytes);
  PacketSpec spec;
  spec.type = wire::PacketType::PROOF;
  spec.destination_type = wire::DestinationType::LINK;
  spec.context = wire::PacketContext::Lrproof;
  spec.dest = link_id;
  spec.hops = hops;
  spec.payload = std::move(payload);
  return make_packet(spec);
}

// The actor fixture with the inbound target logging everything.
class InboundTest : public ActorTest {
 protected:
  InboundTest() { base::log::set_level("rns_transport::actor::inbound", base::log::Level::trace); }

  void receive(const base::ByteVec& raw, uint64_t interface_id) {
    InboundFrame frame;
    frame.raw = base::Bytes(raw);
    frame.interface_id = interface_id;
    process_inbound_packet(state, std::move(frame));
  }

  // Registers `dest` with a channel of `capacity` events and returns its reading end.
  base::Receiver<DestinationEvent> register_destination(const Hash16& dest, size_t capacity = 16) {
    auto [tx, rx] = base::channel<DestinationEvent>(capacity);
    state.local_destinations.insert(dest);
    state.destination_channels.insert_or_assign(dest, std::move(tx));
    return std::move(rx);
  }

  // Events queued on a channel since the last call.
  static std::vector<DestinationEvent> events(base::Receiver<DestinationEvent>& rx) {
    std::vector<DestinationEvent> out;
    while (auto event = rx.try_recv()) out.push_back(std::move(*event));
    return out;
  }

  // Log records with this message.
  std::vector<base::log::Record> records(std::string_view message) const {
    std::vector<base::log::Record> out;
    for (auto& record : logs.records()) {
      if (record.message == message) out.push_back(record);
    }
    return out;
  }

  void enable_transport(uint8_t id_fill = 0xEE) {
    state.transport_enabled = true;
    state.transport_identity_hash = hash16(id_fill);
  }
};

}  // namespace rns::transport::testing
