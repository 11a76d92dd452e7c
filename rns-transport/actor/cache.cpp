#include "rns-transport/actor/cache.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "rns-transport/actor/announce_cache.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/announce_queues.hpp"
#include "rns-transport/actor/transmit.hpp"

namespace rns::transport {

namespace {

constexpr size_t kPacketHashLen = 32;

// What a received cache request names: the path entry's destination (hex) and hops.
struct RequestedAnnounce {
  Hash32 packet_hash{};
  std::string dest;
  uint8_t hops = 0;
};

void replay_requested_announce(TransportState& state, const RequestedAnnounce& requested,
                               const std::optional<base::Bytes>& cached) {
  const std::string& dest = requested.dest;
  if (!cached) {
    BASE_LOG(trace, kOutboundTarget, "cache request: path entry found but no cached announce on disk", {"dest", dest});
    return;
  }
  auto parsed = wire::parse_packet_header(*cached);
  if (!parsed || parsed->header.hops >= kMaxHops) {
    BASE_LOG(trace, kOutboundTarget, "cache request: cached announce failed to parse, treating as miss", {"dest", dest});
    return;
  }
  BASE_LOG(debug, kOutboundTarget, "cache request hit — replaying cached announce", {"dest", dest},
           {"hops", requested.hops}, {"hash", hex(requested.packet_hash)});
  if (state.transport_enabled) replay_announce(state, *cached, std::nullopt);
}

void answer_local_request(TransportState& state, const Hash32& packet_hash, const Hash16& destination,
                          const std::optional<base::Bytes>& cached) {
  const std::string hash = hex(packet_hash);
  if (cached) {
    BASE_LOG(debug, kActorTarget, "cache request: local hit, replaying", {"hash", hash});
    InboundFrame frame;
    frame.raw = *cached;
    frame.interface_id = 0;
    process_inbound_packet(state, std::move(frame));
    return;
  }
  if (!state.transport_enabled) return;
  BASE_LOG(debug, kActorTarget, "cache request: local miss, querying network", {"hash", hash});
  wire::PacketHeader header;
  header.header_type = wire::HeaderType::Header1;
  header.transport_type = wire::TransportType::BROADCAST;
  header.destination_type = wire::DestinationType::SINGLE;
  header.packet_type = wire::PacketType::DATA;
  header.context = wire::PacketContext::CacheRequest;
  header.dest_hash = destination;
  base::ByteVec packet = wire::pack_packet_header(header);
  base::append(packet, packet_hash);
  broadcast_on_interfaces(state, packet);
}

}  // namespace

void handle_cache_request(TransportState& state, const base::Bytes& raw, const wire::PacketHeader& header) {
  const size_t header_len = header.header_type == wire::HeaderType::Header2 ? wire::kHeader2Size : wire::kHeader1Size;
  const base::ByteSpan payload = raw.size() > header_len ? raw.span().subspan(header_len) : base::ByteSpan();
  if (payload.size() != kPacketHashLen) {
    BASE_LOG(trace, kOutboundTarget, "cache request: payload is not 32 bytes (expected packet hash), ignoring",
             {"len", payload.size()});
    return;
  }
  const Hash32 hash = *base::to_array<kPacketHashLen>(payload);
  const auto* path = state.path_table.find_by_packet_hash(hash);
  if (!path) {
    BASE_LOG(trace, kOutboundTarget, "cache request miss — no path entry with matching packet hash", {"hash", hex(hash)});
    return;
  }
  RequestedAnnounce requested{hash, hex(path->first), path->second.hops};
  with_cached_announce(state, hash,
                       [requested = std::move(requested)](TransportState& s, const std::optional<base::Bytes>& cached) {
                         replay_requested_announce(s, requested, cached);
                       });
}

void request_cached_announce(TransportState& state, const Hash32& packet_hash, const Hash16& destination) {
  with_cached_announce(state, packet_hash,
                       [packet_hash, destination](TransportState& s, const std::optional<base::Bytes>& cached) {
                         answer_local_request(s, packet_hash, destination, cached);
                       });
}

}  // namespace rns::transport
