#include "rns-transport/actor/cache.hpp"

#include <algorithm>
#include <string>

#include "base/log.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/persistence.hpp"

namespace rns::transport {

namespace {

constexpr size_t kPacketHashLen = 32;

}  // namespace

void handle_cache_request(TransportState& state, const base::Bytes& raw, const wire::PacketHeader& header) {
  handle_cache_request(state, raw, header, load_cached_announce);
}

void handle_cache_request(TransportState& state, const base::Bytes& raw, const wire::PacketHeader& header,
                          const CachedAnnounceLoader& load_announce) {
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
  const std::string dest = hex(path->first);
  std::optional<base::Bytes> cached = load_announce(state, hash);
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
           {"hops", path->second.hops}, {"hash", hex(hash)});
  if (state.transport_enabled) replay_announce(state, *cached, std::nullopt);
}

}  // namespace rns::transport
