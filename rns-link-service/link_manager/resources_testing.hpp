#pragma once
// The far end of a link manager's resource transfers, for tests: receives what the manager
// sends (advertisement, parts, updates) and proves it, and sends resources of its own, split
// ones segment after segment. Built on the resource operations and the link's key.

#include <deque>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-link-service/link_client/testing.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-link/link.hpp"
#include "rns-protocol/resource.hpp"
#include "rns-wire/packet.hpp"

namespace rns::link_service::testing {

class ResourcePeer {
 public:
  explicit ResourcePeer(const link::Link& link) : link_(link) {}

  // Starts sending `data`; gives the advertisement of its first segment.
  base::ByteVec send(base::ByteSpan data, std::optional<base::ByteVec> metadata, base::MonoInstant now,
                     bool compress = false) {
    auto encrypt = [this](base::ByteSpan stream) { return link::link_encrypt(*link_.derived_key, stream).value(); };
    auto segments = protocol::create_resource(data, compress, metadata, std::nullopt, false, encrypt).value();
    for (auto& segment : segments) outbound_.emplace_back(std::move(segment), std::chrono::milliseconds(50), now);
    return advertise(now);
  }

  // The answers to one packet from the manager.
  std::vector<base::ByteVec> handle(base::ByteSpan raw, base::MonoInstant now) {
    std::vector<base::ByteVec> out;
    auto header = wire::parse_packet_header(raw);
    if (!header) return out;
    const base::ByteSpan payload = raw.subspan(header->header_len);
    switch (header->header.context) {
      case wire::PacketContext::ResourceAdv:
        on_advertisement(payload, now, out);
        break;
      case wire::PacketContext::Resource:
        on_part(payload, now, out);
        break;
      case wire::PacketContext::ResourceHmu:
        on_update(payload, now, out);
        break;
      case wire::PacketContext::ResourceReq:
        on_request(payload, now, out);
        break;
      case wire::PacketContext::ResourcePrf:
        on_proof(payload, now, out);
        break;
      default:
        break;
    }
    return out;
  }

  // The advertisement of the segment under way again, encrypted anew as a sender's retry is.
  base::ByteVec advertise_again() const { return encrypted(wire::PacketContext::ResourceAdv, last_advertisement_); }

  std::vector<base::ByteVec> received;  // assembled data of the manager's resources
  std::vector<std::optional<base::ByteVec>> received_metadata;
  size_t proofs_accepted = 0;
  size_t advertisements_seen = 0;

 private:
  base::ByteVec encrypted(wire::PacketContext context, base::ByteSpan plaintext) const {
    return link_test_encrypted(link_, context, plaintext);
  }

  base::ByteVec advertise(base::MonoInstant now) {
    auto action = protocol::advertise_resource(outbound_.front(), now);
    last_advertisement_ = action.get<protocol::ResourceAction::SendAdvertisement>()->payload;
    return encrypted(wire::PacketContext::ResourceAdv, last_advertisement_);
  }

  void add_request(const protocol::ResourceAction& action, std::vector<base::ByteVec>& out) const {
    if (auto* r = action.get<protocol::ResourceAction::SendRequest>()) {
      out.push_back(encrypted(wire::PacketContext::ResourceReq, r->payload));
    }
  }

  void on_advertisement(base::ByteSpan payload, base::MonoInstant now, std::vector<base::ByteVec>& out) {
    auto plain = link::link_decrypt(*link_.derived_key, payload);
    if (!plain) return;
    auto adv = protocol::unpack_resource_advertisement(*plain);
    if (!adv) return;
    ++advertisements_seen;
    protocol::RandomHash random_hash;
    std::copy_n(adv->random_hash.begin(), random_hash.size(), random_hash.begin());
    protocol::ResourceFlags flags{adv->encrypted, adv->compressed, adv->split, adv->is_request, adv->is_response,
                                  adv->has_metadata && adv->segment_index <= 1};
    auto resource = protocol::new_inbound_resource(adv->part_count, adv->transfer_size, adv->data_size, random_hash,
                                                   adv->resource_hash, flags, crypto::split_hashmap(adv->hashmap),
                                                   std::chrono::milliseconds(50), now);
    if (!resource) return;
    inbound_ = std::move(*resource);
    add_request(protocol::request_next_parts(*inbound_, now), out);
  }

  void on_part(base::ByteSpan payload, base::MonoInstant now, std::vector<base::ByteVec>& out) {
    if (!inbound_) return;
    auto action = protocol::receive_resource_part(*inbound_, payload, now);
    add_request(action, out);
    if (inbound_->consecutive_height < inbound_->total_parts) return;
    auto assembled = protocol::assemble_resource(
        *inbound_, [this](base::ByteSpan s) -> std::expected<base::ByteVec, protocol::ResourceError> {
          auto plain = link::link_decrypt(*link_.derived_key, s);
          if (!plain) return std::unexpected(protocol::ResourceError{protocol::ResourceError::Kind::DecryptFailed});
          return std::move(*plain);
        });
    if (!assembled) return;
    received.push_back(std::move(assembled->data));
    received_metadata.push_back(inbound_->metadata);
    out.push_back(link_test_packet(link_.link_id, wire::PacketType::PROOF, wire::PacketContext::ResourcePrf,
                                   assembled->proof_payload));
    inbound_.reset();
  }

  void on_update(base::ByteSpan payload, base::MonoInstant now, std::vector<base::ByteVec>& out) {
    auto plain = link::link_decrypt(*link_.derived_key, payload);
    if (!plain || !inbound_) return;
    auto update = protocol::unpack_hashmap_update(*plain);
    if (!update) return;
    add_request(protocol::apply_hashmap_update(*inbound_, update->segment, update->hashmap, now), out);
  }

  void on_request(base::ByteSpan payload, base::MonoInstant now, std::vector<base::ByteVec>& out) {
    auto plain = link::link_decrypt(*link_.derived_key, payload);
    if (!plain || outbound_.empty()) return;
    for (auto& action : protocol::serve_resource_request(outbound_.front(), *plain, now)) {
      if (auto* part = action.get<protocol::ResourceAction::SendPart>()) {
        out.push_back(link_test_packet(link_.link_id, wire::PacketType::DATA, wire::PacketContext::Resource,
                                       part->part.span()));
      } else if (auto* hmu = action.get<protocol::ResourceAction::SendHmu>()) {
        out.push_back(encrypted(wire::PacketContext::ResourceHmu, hmu->payload));
      }
    }
  }

  void on_proof(base::ByteSpan payload, base::MonoInstant now, std::vector<base::ByteVec>& out) {
    if (outbound_.empty() || !protocol::apply_resource_proof(outbound_.front(), payload)) return;
    ++proofs_accepted;
    outbound_.pop_front();
    if (!outbound_.empty()) out.push_back(advertise(now));
  }

  const link::Link& link_;
  std::optional<protocol::InboundResource> inbound_;
  std::deque<protocol::Resource> outbound_;
  base::ByteVec last_advertisement_;
};

}  // namespace rns::link_service::testing
