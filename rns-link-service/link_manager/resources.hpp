#pragma once
// Resources on a manager's links: starting transfers (split ones advertised segment by
// segment), the seven resource packet contexts, rejoining split resources, the transfer
// watchdogs the tick runs, and the reports to the owner.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-protocol/resource_adv.hpp"
#include "rns-protocol/resource_outbound.hpp"
#include "rns-wire/packet.hpp"

namespace rns::link_service {

// Segments a split resource may announce at most.
inline constexpr uint64_t kMaxLinkResourceSegments = 128;
// Inbound transfers one link may carry at once; further advertisements are refused.
inline constexpr size_t kMaxInboundResourcesPerLink = 16;
// Finished inbound transfers one link holds while their owner has no room; further
// advertisements are refused until the owner takes some (a transfer under way may still finish
// past it, so a link holds fewer than twice this).
inline constexpr size_t kMaxFinishedResourcesPerLink = kMaxInboundResourcesPerLink;
// Outbound transfers one link carries at once (a split resource counts once: its later
// segments wait for their turn); a receiver refuses more than kMaxInboundResourcesPerLink anyway.
inline constexpr size_t kMaxOutboundResourcesPerLink = kMaxInboundResourcesPerLink;
// Split resources one link may be reassembling at once; each began as an accepted transfer.
inline constexpr size_t kMaxSplitResourcesPerLink = kMaxInboundResourcesPerLink;
// Bytes the finished segments of one link's split resources may hold, counted as they hold them
// (a bounded multiple of what was sent): a resource of the largest size a sender makes, its metadata included.
inline constexpr uint64_t kMaxSplitBytesPerLink = protocol::kMaxResourceDataSize + protocol::kMaxResourceMetadataSize;
// Inbound resource bytes one manager holds over all its links (the advertised sizes of the
// transfers in progress and the segments its split resources hold): two of the largest resources.
inline constexpr uint64_t kMaxInboundResourceBytesPerManager = 2 * kMaxSplitBytesPerLink;
// Round-trip time assumed for a link that has measured none.
inline constexpr base::MonoDuration kLinkResourceFallbackRtt = std::chrono::milliseconds(500);
// Data of this size (metadata and its prefix included) is split into segments.
inline constexpr size_t kLinkResourceSplitSize = 1'048'576;

// What to send as a resource.
struct ResourceSendSpec {
  ByteVec data;
  std::optional<ByteVec> metadata;
  std::optional<ByteVec> request_id;  // 16 bytes when present
  bool compress = false;
  bool is_response = false;
  bool allow_handshake = false;  // the link may still be in Handshake
};

// Starts a resource on a link; the hash it will be reported under, or nothing.
std::optional<Hash32> start_link_resource(LinkManager& manager, const Hash16& link_id, ResourceSendSpec spec);

// Advertises one segment and records it; its resource hash, or nothing.
std::optional<Hash32> start_outbound_resource(LinkManager& manager, LinkEntry& entry, protocol::Resource resource);

// A packet of one of the seven resource contexts on one of the manager's links.
void handle_link_resource_packet(LinkManager& manager, LinkEntry& entry, const base::Bytes& raw,
                                 const wire::ParsedHeader& parsed);

// The tick's share: finishes resources that waited for the owner, runs both watchdogs.
void run_link_resource_watchdogs(LinkManager& manager, LinkEntry& entry, base::MonoInstant now);

// Bytes a link's split resources hold: the streams of their finished segments as sent.
uint64_t split_resource_bytes(const LinkEntry& entry);
// Inbound resource bytes a manager holds: the advertised transfer sizes in progress and the
// bytes its split resources hold, over all its links.
uint64_t inbound_resource_bytes(const LinkManager& manager);

// Reports the outbound transfers of a link that goes away as failed with `reason`.
void report_link_resources_failed(LinkManager& manager, LinkEntry& entry, std::string_view reason);

}  // namespace rns::link_service
