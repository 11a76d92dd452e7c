#pragma once
// A minimal answering end for link client tests: responses as one packet, or as a response
// resource served part request by part request. Built on the responder link's operations.

#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-link/link.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-protocol/resource.hpp"
#include "rns-wire/packet.hpp"

namespace rns::link_service::testing {

// A packet of `type` and `context` addressed to `link_id`.
inline base::ByteVec link_test_packet(const base::Hash16& link_id, wire::PacketType type, wire::PacketContext context,
                                      base::ByteSpan payload) {
  wire::PacketHeader header;
  header.destination_type = wire::DestinationType::LINK;
  header.packet_type = type;
  header.context = context;
  header.dest_hash = link_id;
  base::ByteVec raw = wire::pack_packet_header(header);
  base::append(raw, payload);
  return raw;
}

// The same with the payload encrypted under the link's key.
inline base::ByteVec link_test_encrypted(const link::Link& link, wire::PacketContext context,
                                         base::ByteSpan plaintext) {
  return link_test_packet(link.link_id, wire::PacketType::DATA, context,
                          link::link_encrypt(*link.derived_key, plaintext).value());
}

// The payload of a raw packet.
inline base::ByteSpan link_test_payload(base::ByteSpan raw) {
  return raw.subspan(wire::parse_packet_header(raw).value().header_len);
}

// The request id a responder answers under: the truncated hash of the request packet.
inline base::Hash16 link_test_request_id(base::ByteSpan raw) {
  const base::Hash32 hash = wire::packet_hash(raw, wire::HeaderType::Header1);
  base::Hash16 id;
  std::copy_n(hash.begin(), id.size(), id.begin());
  return id;
}

// [id, data] as the plaintext of a response.
inline base::ByteVec link_test_response_plaintext(const base::Hash16& id, base::ByteSpan data) {
  return link::pack_link_response(id, link::msgpack_value_from_bytes(data));
}

// A RESPONSE packet.
inline base::ByteVec link_test_response(const link::Link& link, const base::Hash16& id, base::ByteSpan data) {
  return link_test_encrypted(link, wire::PacketContext::Response, link_test_response_plaintext(id, data));
}

// Serves one response resource: the advertisement first, then parts and hashmap updates for
// each part request.
struct ResponseResourceOptions {
  bool is_response = true;
  std::optional<base::ByteVec> request_id;  // the advertised id; the answered one when unset
};

class ResponseResourceServer {
 public:
  using Options = ResponseResourceOptions;

  ResponseResourceServer(const link::Link& link, const base::Hash16& id, base::ByteSpan data, base::MonoInstant now,
                         Options options = {})
      : link_(link) {
    const base::ByteVec plaintext = link_test_response_plaintext(id, data);
    const base::ByteVec advertised_id = options.request_id.value_or(base::ByteVec(id.begin(), id.end()));
    auto encrypt = [this](base::ByteSpan stream) { return link::link_encrypt(*link_.derived_key, stream).value(); };
    auto segments = protocol::create_resource(plaintext, false, std::nullopt, advertised_id, options.is_response,
                                              encrypt);
    resource_ = protocol::Resource(std::move(segments.value().at(0)), std::chrono::milliseconds(50), now);
    const protocol::ResourceAction adv = protocol::advertise_resource(resource_, now);
    advertisement = link_test_encrypted(link_, wire::PacketContext::ResourceAdv,
                                        adv.get<protocol::ResourceAction::SendAdvertisement>()->payload);
  }

  // The answer to a RESOURCE_REQ packet (nothing for other packets).
  std::vector<base::ByteVec> serve(base::ByteSpan raw, base::MonoInstant now) {
    std::vector<base::ByteVec> out;
    const auto header = wire::parse_packet_header(raw);
    if (!header || header->header.context != wire::PacketContext::ResourceReq) return out;
    auto request = link::link_decrypt(*link_.derived_key, raw.subspan(header->header_len));
    if (!request) return out;
    for (auto& action : protocol::serve_resource_request(resource_, *request, now)) {
      if (auto* part = action.get<protocol::ResourceAction::SendPart>()) {
        out.push_back(link_test_packet(link_.link_id, wire::PacketType::DATA, wire::PacketContext::Resource,
                                       part->part.span()));
      } else if (auto* hmu = action.get<protocol::ResourceAction::SendHmu>()) {
        out.push_back(link_test_encrypted(link_, wire::PacketContext::ResourceHmu, hmu->payload));
      }
    }
    return out;
  }

  // True once a RESOURCE_PRF packet proves the resource.
  bool proven_by(base::ByteSpan raw) {
    const auto header = wire::parse_packet_header(raw);
    if (!header || header->header.context != wire::PacketContext::ResourcePrf) return false;
    return protocol::apply_resource_proof(resource_, raw.subspan(header->header_len));
  }

  base::ByteVec advertisement;

 private:
  const link::Link& link_;
  protocol::Resource resource_;
};

}  // namespace rns::link_service::testing
