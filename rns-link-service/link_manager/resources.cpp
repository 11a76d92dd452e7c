/*
 * Moves resources over a link in both directions. An inbound one starts with an advertisement,
 * passes the checks for repeats, the owner's gate and the caps, gathers parts in inbound_resources
 * and ends in lmres_complete, which parks it in finished_resources while its owner has no room.
 * Segments of a split resource gather in split_coordinators; segment_origins leads from a
 * segment's hash to its original. An outbound one starts in start_link_resource, serves part
 * requests and ends by proof, cancel or watchdog, its later segments waiting in pending_segments.
 * run_link_resource_watchdogs must be called regularly to retry parked transfers and end silent
 * ones.
 */
#include "rns-link-service/link_manager/resources.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-link-service/link_manager/packets.hpp"
#include "rns-link-service/link_manager/stored_proofs.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-protocol/compression.hpp"
#include "rns-protocol/resource_adv.hpp"
#include "rns-protocol/resource_inbound.hpp"
#include "rns-protocol/resource_outbound.hpp"

namespace rns::link_service {
namespace {

using link::LinkState;
using protocol::InboundResource;
using protocol::Resource;
using protocol::ResourceAction;
using protocol::ResourceState;
using wire::PacketContext;
using wire::PacketType;

constexpr size_t kLmresHashSize = 32;
// The least a proof payload may hold; its first 32 bytes are the resource hash, by which
// lmres_on_proof finds the transfer.
constexpr size_t kLmresProofSize = 64;

// Does not check the length: callers must have made sure of at least 32 bytes.
Hash32 lmres_hash_at(ByteSpan bytes) {
  Hash32 hash;
  std::copy_n(bytes.begin(), hash.size(), hash.begin());
  return hash;
}

std::optional<ByteVec> lmres_decrypt(const LinkEntry& entry, ByteSpan payload) {
  // A missing key and a failed decryption look the same to the callers, which drop the packet
  // without an answer.
  if (!entry.link.derived_key) return std::nullopt;
  auto plain = link::link_decrypt(*entry.link.derived_key, payload);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

// Encrypts and sends; `counted` sends go through the send step, the others are only queued.
bool lmres_send_encrypted(LinkManager& manager, LinkEntry& entry, PacketContext context, ByteSpan plaintext,
                          bool counted = true) {
  if (!entry.link.derived_key) return false;
  auto token = link::link_encrypt(*entry.link.derived_key, plaintext);
  if (!token) return false;
  if (counted) {
    send_link_packet(manager, entry, PacketType::DATA, context, *token);
  } else {
    queue_link_packet(manager, entry, base::Bytes(build_link_packet(entry.link.link_id, PacketType::DATA, context,
                                                                    *token)));
  }
  return true;
}

// Icl is the cancel of a resource's sender and Rcl that of its receiver. The payload is the full
// resource hash, since one link can carry several transfers.
void lmres_send_cancel(LinkManager& manager, LinkEntry& entry, const Hash32& hash, protocol::CancelKind kind) {
  const PacketContext context = kind == protocol::CancelKind::Icl ? PacketContext::ResourceIcl
                                                                  : PacketContext::ResourceRcl;
  lmres_send_encrypted(manager, entry, context, hash);
}

// Sends what a resource operation asked for; reports and status actions are the caller's.
void lmres_carry_out(LinkManager& manager, LinkEntry& entry, const ResourceAction& action) {
  if (const auto* part = action.get<ResourceAction::SendPart>()) {
    BASE_LOG(trace, kLinkManagerTarget, "sent resource part (request response)",
             {"link_id", hex_of(entry.link.link_id)}, {"part", part->index});
    // Parts go out as they are, without link encryption: the resource was encrypted as a whole
    // when it was built, and the receiver decrypts the joined stream.
    send_link_packet(manager, entry, PacketType::DATA, PacketContext::Resource, part->part.span());
  } else if (const auto* hmu = action.get<ResourceAction::SendHmu>()) {
    lmres_send_encrypted(manager, entry, PacketContext::ResourceHmu, hmu->payload);
  } else if (const auto* request = action.get<ResourceAction::SendRequest>()) {
    lmres_send_encrypted(manager, entry, PacketContext::ResourceReq, request->payload);
  } else if (const auto* adv = action.get<ResourceAction::SendAdvertisement>()) {
    lmres_send_encrypted(manager, entry, PacketContext::ResourceAdv, adv->payload);
  } else if (const auto* cancel = action.get<ResourceAction::SendCancel>()) {
    lmres_send_cancel(manager, entry, cancel->resource_hash, cancel->kind);
  }
}

// The owner knows a split resource by its original hash, the one start_link_resource returned, so
// reports use that and not the hash of the segment in transfer.
Hash32 lmres_reported_hash(const Resource& resource) {
  return resource.original_hash.value_or(resource.resource_hash);
}

// Takes an outbound transfer away for good: its later segments go too, the owner hears why.
void lmres_fail_outbound(LinkManager& manager, LinkEntry& entry, const Hash32& hash, std::string reason) {
  auto it = entry.outbound_resources.find(hash);
  if (it == entry.outbound_resources.end()) return;
  // Read before the erase below destroys the resource.
  const Hash32 reported = lmres_reported_hash(it->second);
  if (it->second.original_hash) entry.pending_segments.erase(*it->second.original_hash);
  entry.outbound_resources.erase(it);
  BASE_LOG(warn, kLinkManagerTarget, "outbound resource transfer failed", {"link_id", hex_of(entry.link.link_id)},
           {"resource", hex_of(reported)}, {"reason", reason});
  notify_owner(manager.resource_failed_tx, ResourceFailed{reported, entry.link.link_id, std::move(reason)});
}

// `hash` must be a copy, not a reference to a map key, because it is used again after the first
// erase. The entry in segment_origins stays, so callers can still find the split resource
// afterwards.
void lmres_forget_inbound(LinkEntry& entry, const Hash32& hash) {
  entry.inbound_resources.erase(hash);
  entry.finished_resources.erase(hash);
  link::link_untrack_resource(entry.link, hash);
}

// Drops the coordinator of a split resource and every segment of it still in progress.
void lmres_drop_split(LinkEntry& entry, const Hash32& original) {
  entry.split_coordinators.erase(original);
  // Collected first because erasing would upset the loop over the same map. `original` may itself
  // refer into segment_origins, as it does when lmres_fail_inbound calls, so it must not be read
  // once the erasing below begins.
  std::vector<Hash32> siblings;
  for (const auto& [segment, origin] : entry.segment_origins) {
    if (origin.first == original) siblings.push_back(segment);
  }
  for (const Hash32& segment : siblings) {
    entry.segment_origins.erase(segment);
    lmres_forget_inbound(entry, segment);
  }
}

// An inbound transfer that cannot finish: the sender is told and nothing of it stays.
void lmres_fail_inbound(LinkManager& manager, LinkEntry& entry, const Hash32& hash) {
  lmres_send_cancel(manager, entry, hash, protocol::CancelKind::Rcl);
  lmres_forget_inbound(entry, hash);
  // One segment that cannot finish leaves the whole unable to finish, so its siblings and the
  // segments already held go with it.
  auto origin = entry.segment_origins.find(hash);
  if (origin != entry.segment_origins.end()) lmres_drop_split(entry, origin->second.first);
}

// ---- Advertisements ----

uint64_t lmres_saturating_add(uint64_t a, uint64_t b) {
  // Unsigned addition wraps, and a wrapped sum is smaller than its operands: the largest value
  // plus 1 gives 0, which is below a, so the maximum is returned. A size near the limit thus
  // cannot slip under a cap.
  return a + b < a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// What a split resource holds: the streams of its finished segments as the sender sent them.
uint64_t lmres_split_held(const protocol::SplitCoordinator& coordinator) { return coordinator.received_bytes; }

// Checks a split advertisement against the coordinator it belongs to, without creating one.
bool lmres_segment_fits(const LinkEntry& entry, const protocol::ResourceAdvertisement& adv) {
  const Hash16& link_id = entry.link.link_id;
  const uint64_t total = adv.total_segments;
  const uint64_t index = adv.segment_index;
  // Segments count from 1: with a total of 3, the indexes 1 to 3 pass while 0 and 4 are refused.
  // The coordinator later uses index - 1 as a position.
  if (total > kMaxLinkResourceSegments || index < 1 || index > total) {
    BASE_LOG(warn, kLinkManagerTarget, "rejecting split-resource ADV with out-of-range segment metadata",
             {"link_id", hex_of(link_id)}, {"total_segments", total}, {"segment_index", index},
             {"max_segments", kMaxLinkResourceSegments});
    return false;
  }
  auto it = entry.split_coordinators.find(adv.original_hash);
  // The first accepted segment fixed the number of slots, so a later one may not claim another
  // total.
  if (it != entry.split_coordinators.end() && it->second.total_segments != total) {
    BASE_LOG(warn, kLinkManagerTarget, "split-resource ADV total_segments mismatched coordinator; ignoring",
             {"link_id", hex_of(link_id)}, {"original", hex_of(adv.original_hash)},
             {"coord_total", it->second.total_segments}, {"adv_total", total});
    return false;
  }
  return true;
}

// Records an accepted segment; its coordinator is made with the first accepted segment.
void lmres_note_segment(LinkEntry& entry, const protocol::ResourceAdvertisement& adv, base::MonoInstant now) {
  auto [it, created] = entry.split_coordinators.try_emplace(adv.original_hash);
  // Set up just once; later segments must find the coordinator with the segments it already holds.
  if (created) it->second = protocol::new_split_coordinator(adv.total_segments, adv.original_hash);
  // lmres_expire_splits measures the silence of the sender from here.
  it->second.last_activity = now;
  // A segment advertised again replaces its own entry, so a repeat does no harm.
  entry.segment_origins.insert_or_assign(adv.resource_hash, std::make_pair(adv.original_hash, adv.segment_index));
}

// A cap an advertisement would exceed: the log line that says which, and its value.
struct LmresCap {
  std::string_view message;
  uint64_t limit = 0;
};

bool lmres_has_all_parts(const InboundResource& resource) {
  // parts_stored starts again from zero once the last part is in; the height does not.
  return resource.total_parts > 0 && resource.consecutive_height >= resource.total_parts;
}

// Transfers that still wait for parts hold a live slot; finished ones that wait for their owner
// have their own bound, so that a slow owner cannot make a link hold ever more of them.
std::optional<LmresCap> lmres_transfer_cap(const LinkEntry& entry, const Hash32& hash) {
  // A repeated advertisement takes over the slot its transfer already has, so it passes even on a
  // full link.
  if (entry.inbound_resources.contains(hash)) return std::nullopt;
  if (entry.inbound_resources.size() >= kMaxInboundResourcesPerLink) {
    return LmresCap{"inbound resource refused — too many transfers on link", kMaxInboundResourcesPerLink};
  }
  if (entry.finished_resources.size() >= kMaxFinishedResourcesPerLink) {
    return LmresCap{"inbound resource refused — too many transfers on link", kMaxFinishedResourcesPerLink};
  }
  return std::nullopt;
}

// The split resources and bytes a peer may make the manager hold.
std::optional<LmresCap> lmres_holding_cap(const LinkManager& manager, const LinkEntry& entry,
                                          const protocol::ResourceAdvertisement& adv) {
  // Just a split resource without a coordinator counts as new; further segments of a known one
  // pass even when the link is at its bound.
  if (adv.total_segments >= 2 && !entry.split_coordinators.contains(adv.original_hash) &&
      entry.split_coordinators.size() >= kMaxSplitResourcesPerLink) {
    return LmresCap{"inbound resource refused — too many split resources on link", kMaxSplitResourcesPerLink};
  }
  auto repeated = entry.inbound_resources.find(adv.resource_hash);
  uint64_t held = inbound_resource_bytes(manager);
  // The repeated transfer will be replaced, so its bytes must not count twice. With 900 held, 300
  // of them by this transfer, a repeat of 300 is judged as 600 + 300 = 900, not 1200. The minimum
  // keeps the subtraction from going below zero.
  if (repeated != entry.inbound_resources.end()) held -= std::min(held, repeated->second.transfer_size);
  if (lmres_saturating_add(held, adv.transfer_size) > kMaxInboundResourceBytesPerManager) {
    return LmresCap{"inbound resource refused — manager holds too many resource bytes",
                    kMaxInboundResourceBytesPerManager};
  }
  return std::nullopt;
}

// A refusal for this end's own limits is no answer: a cancel would tell the sender the
// recipient refused the data for good, while its next advertisement may well find room. A
// split resource keeps what it has for that advertisement.
void lmres_refuse(const LinkEntry& entry, const protocol::ResourceAdvertisement& adv, const LmresCap& cap) {
  BASE_LOG(warn, kLinkManagerTarget, cap.message, {"link_id", hex_of(entry.link.link_id)},
           {"resource", hex_of(adv.resource_hash)}, {"limit", cap.limit});
}

// Sends a proven resource's proof again, once a second at most: a pushed window arrives as a
// burst of parts, and an advertisement may come again with them.
void lmres_resend_proof(LinkManager& manager, LinkEntry& entry, ProvenResource& proven, base::MonoInstant now,
                        std::string_view message) {
  // Two reasons to stay silent: the owner has not released the proof yet, or it was repeated less
  // than a second ago. The first repeat has no resent_at and goes at once.
  if (!proven.proof_sent || (proven.resent_at && now - *proven.resent_at < std::chrono::seconds(1))) return;
  proven.resent_at = now;
  send_link_packet(manager, entry, PacketType::PROOF, PacketContext::ResourcePrf, proven.proof);
  BASE_LOG(debug, kLinkManagerTarget, message, {"link_id", hex_of(entry.link.link_id)},
           {"resource", hex_of(proven.hash)});
}

// An advertisement of a resource this end has received already (its sender advertised it again
// while the proof was on its way) is answered with the proof; a transfer begun for it would wait
// for parts the sender never sends. A proof the owner still holds goes once the data is stored.
bool lmres_answer_proven(LinkManager& manager, LinkEntry& entry, const Hash32& hash, base::MonoInstant now) {
  auto it = std::ranges::find(entry.proven_resources, hash, &ProvenResource::hash);
  if (it == entry.proven_resources.end()) return false;
  lmres_resend_proof(manager, entry, *it, now, "advertisement of a resource already received — proof sent again");
  // True even if no proof went out just now: the advertisement is dealt with either way and must
  // not start a transfer.
  return true;
}

bool lmres_accept(LinkManager& manager, LinkEntry& entry, const protocol::ResourceAdvertisement& adv,
                  base::MonoInstant now) {
  protocol::RandomHash random_hash;
  std::copy_n(adv.random_hash.begin(), random_hash.size(), random_hash.begin());
  protocol::ResourceFlags flags{adv.encrypted, adv.compressed, adv.split, adv.is_request, adv.is_response,
                                adv.has_metadata};
  // Only the first segment of a split resource carries the metadata.
  if (adv.total_segments >= 2 && adv.segment_index >= 2) flags.has_metadata = false;
  auto resource = protocol::new_inbound_resource(adv.part_count, adv.transfer_size, adv.data_size, random_hash,
                                                 adv.resource_hash, flags, crypto::split_hashmap(adv.hashmap),
                                                 entry.link.rtt.value_or(kLinkResourceFallbackRtt), now);
  if (!resource) return false;
  // Asked for before the resource moves into the map, since the request also updates the state of
  // the transfer it belongs to.
  ResourceAction action = protocol::request_next_parts(*resource, now);
  if (const auto* request = action.get<ResourceAction::SendRequest>()) {
    lmres_send_encrypted(manager, entry, PacketContext::ResourceReq, request->payload, false);
  }
  auto& hashes = entry.link.inbound_resource_hashes;
  // A repeated advertisement must not list the hash twice.
  if (std::ranges::find(hashes, adv.resource_hash) == hashes.end()) hashes.push_back(adv.resource_hash);
  // A transfer already running under this hash is replaced, along with the parts it had, by the
  // fresh one.
  entry.inbound_resources.insert_or_assign(adv.resource_hash, std::move(*resource));
  BASE_LOG(info, kLinkManagerTarget, "inbound resource accepted — initial request sent",
           {"link_id", hex_of(entry.link.link_id)}, {"resource", hex_of(adv.resource_hash)},
           {"parts", adv.part_count});
  return true;
}

void lmres_on_advertisement(LinkManager& manager, LinkEntry& entry, ByteSpan payload, base::MonoInstant now) {
  auto plain = lmres_decrypt(entry, payload);
  if (!plain) return;
  auto adv = protocol::unpack_resource_advertisement(*plain);
  if (!adv) {
    BASE_LOG(warn, kLinkManagerTarget, "failed to parse resource advertisement",
             {"link_id", hex_of(entry.link.link_id)}, {"error", adv.error()});
    return;
  }
  // Repeats are settled before the gate and the caps, so a resource already received gets its
  // proof even when the owner declines new ones or the link is full.
  if (lmres_answer_proven(manager, entry, adv->resource_hash, now)) return;
  // Its parts are all in: the proof goes once the owner has room, a new transfer would wait for
  // parts the sender never sends again.
  if (entry.finished_resources.contains(adv->resource_hash)) {
    BASE_LOG(debug, kLinkManagerTarget, "advertisement of a resource that waits for its owner ignored",
             {"link_id", hex_of(entry.link.link_id)}, {"resource", hex_of(adv->resource_hash)});
    return;
  }
  // This refusal, unlike the caps below, is the owner's decision, so the sender is told with a
  // cancel, and the segments already held of a split resource are dropped.
  if (manager.inbound_gate && !(*manager.inbound_gate)()) {
    BASE_LOG(info, kLinkManagerTarget, "inbound resource refused — owner declines inbound transfers",
             {"link_id", hex_of(entry.link.link_id)}, {"resource", hex_of(adv->resource_hash)});
    lmres_send_cancel(manager, entry, adv->resource_hash, protocol::CancelKind::Rcl);
    if (adv->total_segments >= 2) lmres_drop_split(entry, adv->original_hash);
    return;
  }
  const bool split = adv->total_segments >= 2;
  if (auto cap = lmres_transfer_cap(entry, adv->resource_hash)) return lmres_refuse(entry, *adv, *cap);
  // Has to come before lmres_accept, which queues a request for parts: a segment that does not fit
  // must not get one.
  if (split && !lmres_segment_fits(entry, *adv)) return;
  if (auto cap = lmres_holding_cap(manager, entry, *adv)) return lmres_refuse(entry, *adv, *cap);
  if (!lmres_accept(manager, entry, *adv, now)) {
    // A segment that cannot be received leaves its split resource unable to finish.
    if (split) lmres_drop_split(entry, adv->original_hash);
    return;
  }
  // Noted after acceptance, so a refused first segment leaves no coordinator behind that would
  // take up a slot.
  if (split) lmres_note_segment(entry, *adv, now);
}

// ---- Completion ----

void lmres_remember_proven(LinkEntry& entry, const InboundResource& resource, const ByteVec& proof, bool sent) {
  ProvenResource proven{.hash = resource.resource_hash, .random_hash = resource.random_hash,
                        .map_hashes = resource.hashmap, .proof = proof, .proof_sent = sent};
  // lmres_reprove looks parts up by binary search, which needs this order.
  std::ranges::sort(proven.map_hashes);
  auto& kept = entry.proven_resources;
  // One entry per hash, with the newest at the back, so the trimming below drops the oldest proofs
  // first.
  std::erase_if(kept, [&](const ProvenResource& p) { return p.hash == proven.hash; });
  kept.push_back(std::move(proven));
  while (kept.size() > kProvenResourcesPerLink) kept.pop_front();
}

// A part of a resource this end has proven: the proof went missing, so it goes again.
bool lmres_reprove(LinkManager& manager, LinkEntry& entry, ByteSpan part, base::MonoInstant now) {
  for (auto& proven : entry.proven_resources) {
    // A part does not say which resource it belongs to. It is hashed with the random hash of each
    // proven resource in turn and looked for among that resource's map hashes.
    const protocol::MapHash map_hash = protocol::resource_map_hash(part, proven.random_hash);
    if (!std::ranges::binary_search(proven.map_hashes, map_hash)) continue;
    lmres_resend_proof(manager, entry, proven, now, "part of a resource already received — proof sent again");
    return true;
  }
  return false;
}

// False has one meaning, a full channel worth trying again. True comes with a permit, or without
// one when the channel is absent or closed; deliver then skips that channel.
template <typename T>
bool lmres_reserve(const std::optional<base::Sender<T>>& tx, std::optional<base::Permit<T>>& permit) {
  if (!tx) return true;
  auto reserved = tx->try_reserve(1);
  if (reserved) {
    permit.emplace(std::move(*reserved));
    return true;
  }
  return !reserved.error().is_full();  // a closed channel takes nothing and never will
}

// Where a finished resource goes. When an owner keeps resources, the slot of its proof's
// ticket is held too and the proof waits for the owner.
struct LmresOwnerSlots {
  // Room is reserved before a resource is assembled, so finished data has a place waiting. An
  // empty optional means that nothing goes to that channel.
  std::optional<base::Permit<ReceivedResourceDetail>> detail;
  std::optional<base::Permit<ReceivedResource>> data;
  std::optional<base::Permit<StoredProof>> proof;
  ProofTicket ticket;

  void deliver(ByteVec bytes, std::optional<ByteVec> metadata, const Hash16& link_id, const Hash32& hash) {
    // The detail message copies the bytes and the data message then moves them, so this order must
    // stay. Metadata travels with the detail message alone.
    if (detail) detail->send(ReceivedResourceDetail{bytes, link_id, hash, std::move(metadata)});
    if (data) data->send(ReceivedResource{std::move(bytes), link_id, std::move(ticket)});
  }
};

enum class LmresRoom { Ready, Full, Closed };

// A missing or closed detail channel holds nothing up, but a closed data channel is reported as
// Closed, since its owner can no longer keep anything. Without a data channel no proof slot is
// taken, and the proof goes out at once.
LmresRoom lmres_reserve_owner(const LinkManager& manager, LmresOwnerSlots& slots) {
  if (!lmres_reserve(manager.resource_detail_tx, slots.detail)) return LmresRoom::Full;
  if (!manager.resource_tx) return LmresRoom::Ready;
  slots.proof = reserve_proof_slot(manager);
  if (!slots.proof) return LmresRoom::Full;
  auto reserved = manager.resource_tx->try_reserve(1);
  if (!reserved) return reserved.error().is_full() ? LmresRoom::Full : LmresRoom::Closed;
  slots.data.emplace(std::move(*reserved));
  return LmresRoom::Ready;
}

// Whether completing `hash` hands data to the owner: an ordinary resource, or the last
// missing segment of a split one.
bool lmres_completion_delivers(const LinkEntry& entry, const Hash32& hash) {
  auto origin = entry.segment_origins.find(hash);
  if (origin == entry.segment_origins.end()) return true;
  auto coordinator = entry.split_coordinators.find(origin->second.first);
  // Without its coordinator a segment can deliver nothing, so no room is needed for it.
  if (coordinator == entry.split_coordinators.end()) return false;
  const auto& segments = coordinator->second.segments;
  const uint64_t index = origin->second.second;
  // A segment whose place is already filled completes nothing.
  if (index < 1 || index > segments.size() || segments[index - 1]) return false;
  // The segment at hand is not stored yet, hence the 1. Of 3 segments with 2 held, 2 + 1 = 3 says
  // this is the last; with 1 held, 2 falls short of 3 and no room is reserved.
  return static_cast<size_t>(std::ranges::count_if(segments, [](const auto& s) { return s.has_value(); })) + 1 ==
         segments.size();
}

void lmres_store_segment(LinkEntry& entry, const Hash32& hash, protocol::HeldSegment held, LmresOwnerSlots& slots,
                         base::MonoInstant now) {
  const Hash16 link_id = entry.link.link_id;
  // `hash` must be in segment_origins, as mapped() needs a node. That holds because lmres_assemble
  // makes a held segment just for such hashes and lmres_forget_inbound leaves the map alone. The
  // pair is copied out and outlives the node.
  auto node = entry.segment_origins.extract(hash);
  const auto [original, index] = node.mapped();
  auto it = entry.split_coordinators.find(original);
  if (it == entry.split_coordinators.end()) {
    BASE_LOG(warn, kLinkManagerTarget, "split-resource coordinator missing for completed segment",
             {"link_id", hex_of(link_id)}, {"original", hex_of(original)});
    return;
  }
  protocol::SplitCoordinator& coordinator = it->second;
  coordinator.last_activity = now;
  auto stored = protocol::store_split_segment(coordinator, index, std::move(held));
  if (!stored) {
    BASE_LOG(warn, kLinkManagerTarget, "split-resource coordinator rejected segment", {"link_id", hex_of(link_id)},
             {"original", hex_of(original)}, {"segment", index}, {"error", stored.error().message()});
  }
  // Counted from the slots themselves, so a rejected segment does not push the progress forward.
  const auto filled = std::ranges::count_if(coordinator.segments, [](const auto& s) { return s.has_value(); });
  if (static_cast<size_t>(filled) < coordinator.segments.size()) {
    BASE_LOG(debug, kLinkManagerTarget, "split-resource segment received — awaiting more",
             {"link_id", hex_of(link_id)}, {"original", hex_of(original)}, {"segment", index},
             {"progress", static_cast<uint64_t>(filled)}, {"total", coordinator.total_segments});
    return;
  }
  auto joined = protocol::join_split_segments(coordinator);
  if (joined) {
    slots.deliver(std::move(joined->data), std::move(joined->metadata), link_id, original);
    BASE_LOG(info, kLinkManagerTarget, "split-resource reassembly complete", {"link_id", hex_of(link_id)},
             {"original", hex_of(original)}, {"total_segments", coordinator.total_segments});
  } else {
    BASE_LOG(warn, kLinkManagerTarget, "split-resource reassembly failed", {"link_id", hex_of(link_id)},
             {"original", hex_of(original)}, {"error", joined.error().message()});
  }
  // Dropped whether or not the join worked: all slots are filled, so no further segment could mend
  // a failed join.
  entry.split_coordinators.erase(it);
}

// What the finished segments of the split resource `hash` belongs to decompress to; nothing
// for a whole resource.
uint64_t lmres_whole_of_split(const LinkEntry& entry, const Hash32& hash) {
  auto origin = entry.segment_origins.find(hash);
  if (origin == entry.segment_origins.end()) return 0;
  auto coordinator = entry.split_coordinators.find(origin->second.first);
  return coordinator == entry.split_coordinators.end() ? 0 : coordinator->second.whole_bytes;
}

// What a finished transfer may still decompress to before its resource passes the owner's limit.
uint64_t lmres_owner_room(const LinkManager& manager, const LinkEntry& entry, const Hash32& hash) {
  const uint64_t held = lmres_whole_of_split(entry, hash);
  // With a limit of 1000 and 700 already held, 300 remain; with 1000 or more held the answer is 0
  // instead of a wrapped difference.
  return manager.max_inbound_resource_size > held ? manager.max_inbound_resource_size - held : 0;
}

// Whether a finished transfer takes its resource past what the owner accepts.
bool lmres_over_owner_limit(const LinkManager& manager, const LinkEntry& entry, const Hash32& hash,
                            uint64_t data_size, const std::optional<ByteVec>& metadata) {
  const uint64_t room = lmres_owner_room(manager, entry, hash);
  // Metadata counts against the owner's limit too: with room for 300, data of 280 and metadata of
  // 21 make 301 and are refused.
  if (lmres_saturating_add(data_size, metadata ? metadata->size() : 0) <= room) return false;
  BASE_LOG(warn, kLinkManagerTarget, "inbound resource refused — larger than the owner accepts",
           {"link_id", hex_of(entry.link.link_id)}, {"resource", hex_of(hash)},
           {"limit", manager.max_inbound_resource_size});
  return true;
}

// Whether keeping a finished segment would take its link or the manager past the bytes they
// may hold; the segment is then refused like an advertisement over a cap, before its proof.
bool lmres_segment_over_cap(const LinkManager& manager, const LinkEntry& entry, const Hash32& hash,
                            uint64_t in_transfer, uint64_t added) {
  // A whole resource is not kept here once it is complete, so these caps concern segments alone.
  auto origin = entry.segment_origins.find(hash);
  if (origin == entry.segment_origins.end()) return false;
  if (!entry.split_coordinators.contains(origin->second.first)) return false;
  uint64_t manager_held = inbound_resource_bytes(manager);
  // The finished transfer is about to be replaced by its stream, so its bytes come off first. With
  // 500 held, 200 of them this transfer, and a stream of 180, the sum tested is 300 + 180 = 480.
  manager_held -= std::min(manager_held, in_transfer);
  const bool over_link = lmres_saturating_add(split_resource_bytes(entry), added) > kMaxSplitBytesPerLink;
  const bool over_manager = lmres_saturating_add(manager_held, added) > kMaxInboundResourceBytesPerManager;
  if (!over_link && !over_manager) return false;
  BASE_LOG(warn, kLinkManagerTarget, "split-resource segment refused — too many bytes held",
           {"link_id", hex_of(entry.link.link_id)}, {"original", hex_of(origin->second.first)},
           {"segment", origin->second.second}, {"limit", over_link ? kMaxSplitBytesPerLink
                                                                  : kMaxInboundResourceBytesPerManager});
  return true;
}

// A finished transfer: a whole resource's data, or a segment as its split resource keeps it.
struct LmresFinished {
  // Exactly one of `data` and `held` is set on success; lmres_complete tells a segment from a
  // whole resource by `held`.
  std::optional<ByteVec> data;
  std::optional<protocol::HeldSegment> held;
  uint64_t data_size = 0;  // metadata removed
  ByteVec proof_payload;
};

// Verifies a transfer that has all its parts; decompression stops once the output passes the
// owner's room for it.
std::expected<LmresFinished, protocol::ResourceError> lmres_assemble(LinkEntry& entry, const Hash32& hash,
                                                                     InboundResource& resource, uint64_t room) {
  const protocol::ResourceError decrypt_failed{protocol::ResourceError::Kind::DecryptFailed};
  if (!entry.link.derived_key) return std::unexpected(decrypt_failed);
  const link::DerivedLinkKey& key = *entry.link.derived_key;
  // Reaching the limit already fails, so the limit is one above the room: with room for 100 it is
  // 101, where 100 bytes pass and 101 do not. Capping the room at kMaxDecompressedSize - 1 keeps
  // the sum within that constant and from overflowing.
  const uint64_t kept = std::min<uint64_t>(room, protocol::kMaxDecompressedSize - 1);
  const size_t max_decompressed = static_cast<size_t>(kept) + 1;  // output reaching it fails
  const protocol::ResourceDecryptFn decrypt =
      [&](ByteSpan stream) -> std::expected<ByteVec, protocol::ResourceError> {
    auto plain = link::link_decrypt(key, stream);
    if (!plain) return std::unexpected(decrypt_failed);
    return std::move(*plain);
  };
  LmresFinished finished;
  // A segment is verified but kept as a stream, to be joined once all are in; a whole resource is
  // turned into its data right away.
  if (entry.segment_origins.contains(hash)) {
    auto verified = protocol::verify_resource_segment(resource, decrypt, max_decompressed);
    if (!verified) return std::unexpected(verified.error());
    finished.data_size = verified->data_size;
    finished.proof_payload = std::move(verified->proof_payload);
    finished.held = std::move(verified->held);
    return finished;
  }
  auto assembled = protocol::assemble_resource(resource, decrypt, max_decompressed);
  if (!assembled) return std::unexpected(assembled.error());
  finished.data_size = assembled->data.size();
  finished.proof_payload = std::move(assembled->proof_payload);
  finished.data = std::move(assembled->data);
  return finished;
}

// Assembles and hands over a resource that has all its parts. Its proof tells the sender the
// data is kept, so when an owner keeps resources the proof goes out only once the owner fires
// its ticket; a resource the owner has no room for stays, unproven, for the next tick. A
// segment that completes nothing yet is proven at once: its sender waits for that proof
// before it offers the next segment.
void lmres_complete(LinkManager& manager, LinkEntry& entry, const Hash32& hash) {
  // A retry from the watchdogs finds the resource among the finished ones, a first attempt among
  // those in transfer. A hash found in neither was dropped meanwhile.
  auto it = entry.finished_resources.find(hash);
  if (it == entry.finished_resources.end()) {
    it = entry.inbound_resources.find(hash);
    if (it == entry.inbound_resources.end()) return;
  }
  const Hash16 link_id = entry.link.link_id;
  LmresOwnerSlots slots;
  // Room comes before assembly: with a full owner channel the decryption is not done in vain, and
  // the resource stays intact for the retry.
  if (lmres_completion_delivers(entry, hash)) {
    const LmresRoom room = lmres_reserve_owner(manager, slots);
    if (room == LmresRoom::Full) {
      BASE_LOG(debug, kLinkManagerTarget, "finished resource left unproven — owner channel full",
               {"link_id", hex_of(link_id)}, {"resource", hex_of(hash)});
      // Moving the map node gives up the live slot without copying the parts. On a retry the
      // resource has moved already and extract finds nothing.
      if (auto node = entry.inbound_resources.extract(hash)) entry.finished_resources.insert(std::move(node));
      return;
    }
    if (room == LmresRoom::Closed) {
      BASE_LOG(info, kLinkManagerTarget, "finished resource refused — its owner is gone", {"link_id", hex_of(link_id)},
               {"resource", hex_of(hash)});
      lmres_fail_inbound(manager, entry, hash);
      return;
    }
  }
  auto finished = lmres_assemble(entry, hash, it->second, lmres_owner_room(manager, entry, hash));
  if (!finished) {
    lmres_fail_inbound(manager, entry, hash);
    return;
  }
  // Moved out here because lmres_forget_inbound destroys the resource below.
  std::optional<ByteVec> metadata = std::move(it->second.metadata);
  const uint64_t held = finished->held ? finished->held->stream.size() : 0;
  // Tested while no proof has gone out, so the sender can still be told of the refusal by a
  // cancel. The transfer is also still in its map, which the byte count in the second check relies
  // on.
  if (lmres_over_owner_limit(manager, entry, hash, finished->data_size, metadata) ||
      lmres_segment_over_cap(manager, entry, hash, it->second.transfer_size, held)) {
    lmres_fail_inbound(manager, entry, hash);
    return;
  }
  // Has to precede lmres_forget_inbound, as it copies the hashes out of the resource. The last
  // argument is true when the proof goes out below in this same call, and false when it waits for
  // the owner.
  lmres_remember_proven(entry, it->second, finished->proof_payload, !slots.proof);
  lmres_forget_inbound(entry, hash);
  if (slots.proof) {
    base::Permit<StoredProof> slot = std::move(*slots.proof);
    slots.proof.reset();
    // The slot moves into the ticket, so the owner's later fire() has a reserved place for the
    // proof. The payload can be moved since lmres_remember_proven kept a copy.
    slots.ticket = stored_proof_ticket(std::move(slot), StoredProof{link_id, std::move(finished->proof_payload)});
  } else {
    send_link_packet(manager, entry, PacketType::PROOF, PacketContext::ResourcePrf, finished->proof_payload);
  }
  if (!finished->held) {
    slots.deliver(std::move(*finished->data), std::move(metadata), link_id, hash);
    BASE_LOG(debug, kLinkManagerTarget, "inbound resource transfer completed", {"link_id", hex_of(link_id)},
             {"resource", hex_of(hash)}, {"proof_waits_for_owner", slots.data.has_value()});
    return;
  }
  // `slots` goes along because this may be the last segment, in which case the joined data is
  // delivered through it, ticket included.
  lmres_store_segment(entry, hash, std::move(*finished->held), slots, manager.clock->now_mono());
}

// ---- Packets at the receiver ----

void lmres_on_part(LinkManager& manager, LinkEntry& entry, ByteSpan payload, base::MonoInstant now) {
  // Tried first: a part of a proven resource belongs to no running transfer, and its arrival shows
  // that the sender goes on sending.
  if (lmres_reprove(manager, entry, payload, now)) return;
  // Completion waits until the loop is over because it removes entries from the map being walked.
  // The hash is a copy for the same reason.
  std::optional<Hash32> finished;
  for (auto& [hash, resource] : entry.inbound_resources) {
    // One with all its parts is finished (it moves on when completed): the part is another's.
    if (lmres_has_all_parts(resource)) continue;
    // The part is offered to one transfer after another until one of them reacts, since the packet
    // does not name its resource.
    ResourceAction action = protocol::receive_resource_part(resource, payload, now);
    // Asked just when the part itself called for nothing, so that an action already due is not
    // overwritten.
    if (action.is<ResourceAction::None>()) action = protocol::request_lost_parts(resource, now);
    const bool complete = lmres_has_all_parts(resource);
    BASE_LOG(debug, kLinkManagerTarget, "resource part received — action", {"link_id", hex_of(entry.link.link_id)},
             {"resource", hex_of(hash)}, {"action", action.debug_string()}, {"is_complete", complete},
             {"total_parts", resource.total_parts},
             {"received", complete ? resource.total_parts : static_cast<uint64_t>(resource.parts_stored)});
    const bool asks = action.is<ResourceAction::SendHmu>() || action.is<ResourceAction::SendRequest>();
    if (asks) lmres_carry_out(manager, entry, action);
    // A transfer that asks for more or is complete has claimed the part; offering it to the others
    // would be wasted work.
    if (asks || complete || action.is<ResourceAction::Complete>()) {
      if (complete || action.is<ResourceAction::Complete>()) finished = hash;
      break;
    }
  }
  if (finished) lmres_complete(manager, entry, *finished);
}

void lmres_on_hashmap_update(LinkManager& manager, LinkEntry& entry, ByteSpan payload, base::MonoInstant now) {
  auto plain = lmres_decrypt(entry, payload);
  if (!plain) return;
  auto update = protocol::unpack_hashmap_update(*plain);
  if (!update) return;
  auto it = entry.inbound_resources.find(update->resource_hash);
  // An update for a transfer that is finished or gone is ignored; a resource with all its parts
  // needs no more hashes.
  if (it == entry.inbound_resources.end()) return;
  ResourceAction action = protocol::apply_hashmap_update(it->second, update->segment, update->hashmap, now);
  // The new hashes may name parts that can now be asked for; other outcomes send nothing.
  if (action.is<ResourceAction::SendRequest>()) lmres_carry_out(manager, entry, action);
}

void lmres_on_sender_cancel(LinkEntry& entry, ByteSpan payload) {
  auto plain = lmres_decrypt(entry, payload);
  // Bytes after the hash are ignored, while a payload too short for a hash is dropped.
  if (!plain || plain->size() < kLmresHashSize) return;
  const Hash32 hash = lmres_hash_at(*plain);
  const Hash16& link_id = entry.link.link_id;
  if (auto it = entry.inbound_resources.find(hash); it != entry.inbound_resources.end()) {
    it->second.state = ResourceState::Failed;
    BASE_LOG(debug, kLinkManagerTarget, "RESOURCE_ICL — inbound transfer cancelled", {"link_id", hex_of(link_id)});
  }
  // Covers a resource parked for its owner as well, which the lookup above does not see.
  lmres_forget_inbound(entry, hash);
  auto node = entry.segment_origins.extract(hash);
  if (node.empty()) return;
  // The origin is taken out before the rest are dropped, so lmres_drop_split meets just the
  // siblings.
  const Hash32 original = node.mapped().first;
  lmres_drop_split(entry, original);
  BASE_LOG(debug, kLinkManagerTarget, "split-resource cancelled by sender — coordinator + siblings dropped",
           {"link_id", hex_of(link_id)}, {"original", hex_of(original)});
}

// ---- Packets at the sender ----

void lmres_on_request(LinkManager& manager, LinkEntry& entry, const base::Bytes& raw, const wire::ParsedHeader& parsed,
                      base::MonoInstant now) {
  auto plain = lmres_decrypt(entry, raw.span().subspan(parsed.header_len));
  if (!plain) return;
  auto request = protocol::parse_part_request(*plain);
  if (!request) return;
  const Hash32 hash = request->resource_hash;
  auto it = entry.outbound_resources.find(hash);
  if (it == entry.outbound_resources.end()) return;
  const Hash32 packet_hash = wire::packet_hash(raw.span(), parsed.header.header_type);
  auto actions = protocol::serve_resource_request_once(it->second, packet_hash, *plain, now);
  // Noted first and acted on last: what the serving asked for still goes out, and after that the
  // transfer is removed, which leaves `it` invalid.
  const bool failed = it->second.state == ResourceState::Failed;
  for (const auto& action : actions) lmres_carry_out(manager, entry, action);
  if (failed) lmres_fail_outbound(manager, entry, hash, "transfer failed");
}

void lmres_on_proof(LinkManager& manager, LinkEntry& entry, ByteSpan payload) {
  // A proof is read as it arrives, without link decryption, unlike the other control packets here.
  if (payload.size() < kLmresProofSize) return;
  auto it = entry.outbound_resources.find(lmres_hash_at(payload));
  if (it == entry.outbound_resources.end()) return;
  // A proof that does not match leaves the transfer running, so a damaged one cannot end it.
  if (!protocol::apply_resource_proof(it->second, payload)) return;
  // Both hashes are copied before the erase, which also frees the slot the next segment takes.
  const Hash32 reported = lmres_reported_hash(it->second);
  const std::optional<Hash32> original = it->second.original_hash;
  entry.outbound_resources.erase(it);
  if (original) {
    auto queue = entry.pending_segments.find(*original);
    if (queue != entry.pending_segments.end()) {
      // The queue cannot be empty: start_link_resource stores none that is, and the line that
      // empties one erases it.
      Resource next = std::move(queue->second.front());
      queue->second.pop_front();
      if (queue->second.empty()) entry.pending_segments.erase(queue);
      if (!start_outbound_resource(manager, entry, std::move(next))) {
        // The segments after the failed one could not complete the resource, so they go too.
        // Erasing is harmless when the queue was already removed above.
        entry.pending_segments.erase(*original);
        notify_owner(manager.resource_failed_tx,
                     ResourceFailed{reported, entry.link.link_id, "segment could not be advertised"});
      }
      // No success is reported between segments. Of 3 segments, the proofs of the first and second
      // start the next one; the third finds no queue and falls through to the one report, under
      // the original hash.
      return;
    }
  }
  notify_owner(manager.resource_sent_tx, ResourceSent{reported, entry.link.link_id});
}

void lmres_on_receiver_cancel(LinkManager& manager, LinkEntry& entry, ByteSpan payload) {
  auto plain = lmres_decrypt(entry, payload);
  if (!plain || plain->size() < kLmresHashSize) return;
  const Hash32 hash = lmres_hash_at(*plain);
  auto it = entry.outbound_resources.find(hash);
  if (it == entry.outbound_resources.end()) return;
  // Set ahead of the removal; the owner hears of a refusal through the same failure report as of a
  // timeout, with its own reason.
  it->second.state = ResourceState::Rejected;
  BASE_LOG(debug, kLinkManagerTarget, "RESOURCE_RCL — outbound transfer rejected",
           {"link_id", hex_of(entry.link.link_id)});
  lmres_fail_outbound(manager, entry, hash, "rejected by receiver");
}

// ---- Watchdogs ----

void lmres_watch_inbound(LinkManager& manager, LinkEntry& entry, base::MonoInstant now) {
  // Failures are gathered and handled after the loop, because dropping one, or the siblings of its
  // split resource, erases from the map being walked.
  std::vector<Hash32> failed;
  for (auto& [hash, resource] : entry.inbound_resources) {
    for (const auto& action : protocol::resource_receiver_watchdog(resource, now)) {
      lmres_carry_out(manager, entry, action);
      if (const auto* f = action.get<ResourceAction::Failed>()) {
        BASE_LOG(warn, kLinkManagerTarget, "inbound resource transfer failed", {"link_id", hex_of(entry.link.link_id)},
                 {"resource", hex_of(hash)}, {"reason", f->message});
        failed.push_back(hash);
      }
    }
  }
  for (const Hash32& hash : failed) {
    // No cancel is added here, unlike in lmres_fail_inbound: what the watchdog wanted sent has
    // gone out through lmres_carry_out. The owner is not told either, as it has seen nothing of
    // the transfer.
    lmres_forget_inbound(entry, hash);
    auto origin = entry.segment_origins.find(hash);
    if (origin != entry.segment_origins.end()) lmres_drop_split(entry, origin->second.first);
  }
}

// A split resource with no segment in transfer waits for its sender's next advertisement;
// one that stays away longer than a sender waits for an answer is dropped with what it holds.
void lmres_expire_splits(LinkEntry& entry, base::MonoInstant now) {
  const base::MonoDuration rtt = entry.link.rtt.value_or(kLinkResourceFallbackRtt);
  // The limit follows the round trip, but not below the floor, so a very fast link does not drop a
  // resource over a short pause.
  const base::MonoDuration limit = std::max(
      std::chrono::duration_cast<base::MonoDuration>(rtt * protocol::kSenderSilenceRttFactor),
      protocol::kSenderSilenceFloor);
  std::vector<Hash32> idle;
  for (const auto& [original, coordinator] : entry.split_coordinators) {
    if (now - coordinator.last_activity <= limit) continue;
    // Segments still known here are under the receiver watchdog or wait for the owner, so the
    // silence is not the sender's failure to advertise.
    const bool in_transfer = std::ranges::any_of(
        entry.segment_origins, [&original](const auto& item) { return item.second.first == original; });
    if (!in_transfer) idle.push_back(original);
  }
  for (const Hash32& original : idle) {
    BASE_LOG(warn, kLinkManagerTarget, "split resource dropped — no segment arrived in time",
             {"link_id", hex_of(entry.link.link_id)}, {"original", hex_of(original)});
    lmres_drop_split(entry, original);
  }
}

void lmres_watch_outbound(LinkManager& manager, LinkEntry& entry, base::MonoInstant now) {
  // Keeps copies of hash and message: the actions are gone after their loop, and
  // lmres_fail_outbound erases from the map just walked.
  std::vector<std::pair<Hash32, std::string>> failed;
  for (auto& [hash, resource] : entry.outbound_resources) {
    for (const auto& action : protocol::resource_sender_watchdog(resource, now)) {
      lmres_carry_out(manager, entry, action);
      if (const auto* f = action.get<ResourceAction::Failed>()) failed.emplace_back(hash, f->message);
    }
  }
  for (auto& [hash, reason] : failed) lmres_fail_outbound(manager, entry, hash, std::move(reason));
}

}  // namespace

std::optional<Hash32> start_outbound_resource(LinkManager& manager, LinkEntry& entry, Resource resource) {
  ResourceAction action = protocol::advertise_resource(resource, manager.clock->now_mono());
  const auto* adv = action.get<ResourceAction::SendAdvertisement>();
  // Nothing is recorded unless the advertisement was sent, so a failed start leaves no transfer
  // waiting for requests.
  if (!adv || !lmres_send_encrypted(manager, entry, PacketContext::ResourceAdv, adv->payload)) return std::nullopt;
  // Copied before the resource is moved into the map under this very hash.
  const Hash32 hash = resource.resource_hash;
  entry.outbound_resources.insert_or_assign(hash, std::move(resource));
  BASE_LOG(debug, kLinkManagerTarget, "outbound resource transfer started", {"link_id", hex_of(entry.link.link_id)},
           {"resource", hex_of(hash)});
  return hash;
}

namespace {

std::expected<std::vector<protocol::ResourceSegment>, protocol::ResourceError> lmres_build_segments(
    const ResourceSendSpec& spec, const link::DerivedLinkKey& key) {
  const protocol::ResourceEncryptFn encrypt = [&key](ByteSpan plain) {
    return link::link_encrypt(key, plain).value_or(ByteVec{});
  };
  // Metadata counts with its length prefix, as it shares the stream with the data. A total of
  // exactly kLinkResourceSplitSize already takes the splitting path.
  const size_t size = spec.data.size() + (spec.metadata ? spec.metadata->size() + protocol::kMetadataPrefixSize : 0);
  if (size >= kLinkResourceSplitSize) {
    return protocol::create_resource(spec.data, spec.compress, spec.metadata, spec.request_id, spec.is_response,
                                     encrypt);
  }
  auto segment = protocol::build_resource_segment(spec.data, spec.compress, spec.metadata, encrypt);
  if (!segment) return std::unexpected(segment.error());
  // build_resource_segment is not given these two, whereas create_resource takes them as
  // arguments; without them a response would be advertised as an ordinary resource.
  segment->request_id = spec.request_id;
  segment->is_response = spec.is_response;
  std::vector<protocol::ResourceSegment> out;
  out.push_back(std::move(*segment));
  return out;
}

}  // namespace

std::optional<Hash32> start_link_resource(LinkManager& manager, const Hash16& link_id, ResourceSendSpec spec) {
  auto it = manager.links.find(link_id);
  if (it == manager.links.end()) return std::nullopt;
  LinkEntry& entry = it->second;
  const LinkState state = entry.link.state;
  // An Active link will do for all; one in Handshake just for a caller that asked for it. Other
  // states refuse.
  if (state != LinkState::Active && !(state == LinkState::Handshake && spec.allow_handshake)) return std::nullopt;
  // Counts transfers in progress. Waiting segments are not counted, so a split resource takes one
  // slot however many segments it has.
  if (entry.outbound_resources.size() >= kMaxOutboundResourcesPerLink) {
    BASE_LOG(warn, kLinkManagerTarget, "outbound resource not started — too many transfers on link",
             {"link_id", hex_of(link_id)}, {"limit", kMaxOutboundResourcesPerLink});
    return std::nullopt;
  }
  const base::MonoDuration rtt = entry.link.rtt.value_or(kLinkResourceFallbackRtt);
  const std::optional<link::DerivedLinkKey> key = link::link_derived_key(entry.link);
  if (!key) return std::nullopt;
  auto segments = lmres_build_segments(spec, *key);
  if (!segments || segments->empty()) return std::nullopt;
  const base::MonoInstant now = manager.clock->now_mono();
  std::deque<Resource> resources;
  // All segments are built and held in memory from the start, though just the first is advertised
  // now.
  for (auto& segment : *segments) resources.emplace_back(std::move(segment), rtt, now);
  Resource first = std::move(resources.front());
  resources.pop_front();
  // Read before `first` is moved away.
  const std::optional<Hash32> original = first.original_hash;
  auto hash = start_outbound_resource(manager, entry, std::move(first));
  if (!hash) return std::nullopt;
  // Stored after the first segment is under way, so a failed start leaves no queue behind. An
  // empty queue is not stored, which lmres_on_proof relies on when it takes the front.
  if (original && !resources.empty()) entry.pending_segments.insert_or_assign(*original, std::move(resources));
  // The hash returned is the one later reports carry: the original of a split resource, otherwise
  // the resource's own.
  return original.value_or(*hash);
}

void handle_link_resource_packet(LinkManager& manager, LinkEntry& entry, const base::Bytes& raw,
                                 const wire::ParsedHeader& parsed) {
  const ByteSpan payload = raw.span().subspan(parsed.header_len);
  const base::MonoInstant now = manager.clock->now_mono();
  note_inbound(entry, payload.size(), now);
  // Requests, proofs and receiver cancels concern resources this end sends; the other contexts
  // concern those it receives. A request keeps its whole raw packet, because its handler needs the
  // packet hash.
  switch (parsed.header.context) {
    case PacketContext::ResourceAdv:
      return lmres_on_advertisement(manager, entry, payload, now);
    case PacketContext::Resource:
      return lmres_on_part(manager, entry, payload, now);
    case PacketContext::ResourceReq:
      return lmres_on_request(manager, entry, raw, parsed, now);
    case PacketContext::ResourceHmu:
      return lmres_on_hashmap_update(manager, entry, payload, now);
    case PacketContext::ResourcePrf:
      return lmres_on_proof(manager, entry, payload);
    case PacketContext::ResourceIcl:
      return lmres_on_sender_cancel(entry, payload);
    case PacketContext::ResourceRcl:
      return lmres_on_receiver_cancel(manager, entry, payload);
    default:
      return;
  }
}

void run_link_resource_watchdogs(LinkManager& manager, LinkEntry& entry, base::MonoInstant now) {
  // The hashes are copied out because lmres_complete erases from finished_resources as it succeeds
  // or fails.
  std::vector<Hash32> waiting;
  waiting.reserve(entry.finished_resources.size());
  for (const auto& [hash, resource] : entry.finished_resources) waiting.push_back(hash);
  // Done ahead of the expiry, so a parked segment that now completes renews its split resource's
  // last activity before that is judged.
  for (const Hash32& hash : waiting) lmres_complete(manager, entry, hash);
  lmres_watch_inbound(manager, entry, now);
  lmres_expire_splits(entry, now);
  lmres_watch_outbound(manager, entry, now);
}

uint64_t split_resource_bytes(const LinkEntry& entry) {
  // Covers finished segments alone; those in transfer are counted by inbound_resource_bytes.
  uint64_t held = 0;
  for (const auto& [original, coordinator] : entry.split_coordinators) {
    held = lmres_saturating_add(held, lmres_split_held(coordinator));
  }
  return held;
}

uint64_t inbound_resource_bytes(const LinkManager& manager) {
  uint64_t held = 0;
  for (const auto& [link_id, entry] : manager.links) {
    held = lmres_saturating_add(held, split_resource_bytes(entry));
    for (const auto* transfers : {&entry.inbound_resources, &entry.finished_resources}) {
      // A transfer counts with its full size from acceptance on, before a part has arrived, so
      // accepted transfers cannot grow past the cap later.
      for (const auto& [hash, resource] : *transfers) held = lmres_saturating_add(held, resource.transfer_size);
    }
  }
  return held;
}

void report_link_resources_failed(LinkManager& manager, LinkEntry& entry, std::string_view reason) {
  // A set, because the segment in transfer and the queue behind it share one original hash: a
  // split resource with one segment out and two waiting yields one report.
  std::set<Hash32> reported;
  for (const auto& [hash, resource] : entry.outbound_resources) reported.insert(lmres_reported_hash(resource));
  for (const auto& [original, queue] : entry.pending_segments) reported.insert(original);
  for (const Hash32& hash : reported) {
    notify_owner(manager.resource_failed_tx, ResourceFailed{hash, entry.link.link_id, std::string(reason)});
  }
  // Cleared after the reports are made, so a second call finds nothing and reports nothing.
  // Inbound transfers are left as they are.
  entry.outbound_resources.clear();
  entry.pending_segments.clear();
}

}  // namespace rns::link_service
